// XML documents and value readers over tinyxml2.
//
// XmlDoc and XmlElement are the library's document and element types seen
// through opaque names; nothing of the library leaves this file. The parser
// keeps texts raw (its own entity pass garbles texts that mix standard and
// unknown entities, and it would resolve "&amp;sp;" to a "&sp;" that the
// server's pass then turns into a blank). The readers resolve "&apos;" and
// character references first and then apply xml_unescape, so that every
// value written through xml_escape reads back unchanged.
#include "foundation/text/xml.h"

#include "foundation/sys/sys_x.h"

#include <tinyxml2.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

struct XmlDoc {
  tinyxml2::XMLDocument doc{false, tinyxml2::PRESERVE_WHITESPACE};
};

namespace {

const tinyxml2::XMLElement *lib(const XmlElement *element) {
  return reinterpret_cast<const tinyxml2::XMLElement *>(element);
}

const XmlElement *wrap(const tinyxml2::XMLElement *element) {
  return reinterpret_cast<const XmlElement *>(element);
}

char *copy_text(std::string_view text) {
  char *out = static_cast<char *>(Sys_x_Alloc(text.size() + 1));
  if (out) std::memcpy(out, text.data(), text.size());
  return out;
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_nocase(const char *a, const char *b) {
  if (!a || !b) return false;
  for (; *a && lower(*a) == lower(*b); ++a, ++b) {
  }
  return lower(*a) == lower(*b);
}

// The text of the element's first child when that child is a text node.
const char *first_text(const XmlElement *element) {
  if (!element) return nullptr;
  const tinyxml2::XMLNode *child = lib(element)->FirstChild();
  if (!child || !child->ToText()) return nullptr;
  return child->Value();
}

struct Entity {
  std::string_view name;
  char ch;
};

// Replacement order of xml_unescape; "&amp;" comes last so that "&amp;lt;"
// gives "&lt;" and not "<".
constexpr Entity kUnescape[] = {{"&quot;", '"'}, {"&gt;", '>'},  {"&lt;", '<'},  {"&sp;", ' '},
                                {"&tab;", '\t'}, {"&nl;", '\n'}, {"&rt;", '\r'}, {"&amp;", '&'}};

// Replaces every occurrence of from by ch in text, left to right.
void replace_all(std::string &text, std::string_view from, char ch) {
  std::string out;
  size_t pos = 0;
  for (size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.push_back(ch);
  }
  if (pos == 0) return;
  out.append(text, pos, std::string::npos);
  text.swap(out);
}

void append_utf8(std::string &out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// Length of a character reference "&#N;" or "&#xH;" at text[pos] and its code
// point; 0 when there is none or it names no character.
size_t char_reference(const std::string &text, size_t pos, uint32_t *code) {
  size_t i = pos + 2;
  bool hex = i < text.size() && (text[i] == 'x' || text[i] == 'X');
  if (hex) ++i;
  uint32_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && digits < 8; ++i, ++digits) {
    char c = text[i];
    int d = (c >= '0' && c <= '9') ? c - '0'
            : (hex && c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (hex && c >= 'A' && c <= 'F') ? c - 'A' + 10
                                            : -1;
    if (d < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<uint32_t>(d);
  }
  if (digits == 0 || i >= text.size() || text[i] != ';') return 0;
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
  *code = value;
  return i + 1 - pos;
}

// The standard XML references that xml_unescape does not know: "&apos;" and
// character references. Unknown forms stay as written.
std::string resolve_references(const char *raw) {
  std::string text = raw;
  if (text.find('&') == std::string::npos) return text;
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    uint32_t code = 0;
    size_t length = 0;
    if (text[pos] == '&' && text.compare(pos, 6, "&apos;") == 0) {
      out.push_back('\'');
      pos += 6;
    } else if (text[pos] == '&' && pos + 1 < text.size() && text[pos + 1] == '#' &&
               (length = char_reference(text, pos, &code)) > 0) {
      append_utf8(out, code);
      pos += length;
    } else {
      out.push_back(text[pos++]);
    }
  }
  return out;
}

// A reader's result: references resolved, then the server's unescaping.
char *read_value(const char *raw) { return xml_unescape(resolve_references(raw).c_str()); }

}  // namespace

XmlDoc *xml_doc_parse(const char *text, char **error) {
  if (error) *error = nullptr;
  auto *doc = new (std::nothrow) XmlDoc;
  if (!doc) return nullptr;
  tinyxml2::XMLError rc = doc->doc.Parse(text ? text : "");
  if (rc == tinyxml2::XML_SUCCESS || rc == tinyxml2::XML_ERROR_EMPTY_DOCUMENT) return doc;
  if (error) {
    // The error name and line only: the library's own message can quote
    // parts of the document, and configuration files hold passwords.
    std::string message = tinyxml2::XMLDocument::ErrorIDToName(rc);
    message += " at line " + std::to_string(doc->doc.ErrorLineNum());
    *error = copy_text(message);
  }
  delete doc;
  return nullptr;
}

void xml_doc_free(XmlDoc *doc) { delete doc; }

const XmlElement *xml_doc_root(const XmlDoc *doc) {
  return doc ? wrap(doc->doc.RootElement()) : nullptr;
}

bool xml_doc_is_utf8(const XmlDoc *doc) {
  if (!doc) return false;
  const tinyxml2::XMLNode *first = doc->doc.FirstChild();
  const tinyxml2::XMLDeclaration *decl = first ? first->ToDeclaration() : nullptr;
  if (!decl || !decl->Value()) return false;
  // The library keeps the declaration as raw text: xml version="1.0" encoding="UTF-8"
  std::string value = decl->Value();
  size_t at = value.find("encoding");
  if (at == std::string::npos) return false;
  at = value.find_first_of("\"'", at);
  if (at == std::string::npos) return false;
  size_t end = value.find(value[at], at + 1);
  if (end == std::string::npos) return false;
  return equal_nocase(value.substr(at + 1, end - at - 1).c_str(), "UTF-8");
}

const char *xml_element_name(const XmlElement *element) {
  const char *name = element ? lib(element)->Name() : nullptr;
  return name ? name : "";
}

const XmlElement *xml_element_first_child(const XmlElement *element) {
  return element ? wrap(lib(element)->FirstChildElement()) : nullptr;
}

const XmlElement *xml_element_next(const XmlElement *element) {
  return element ? wrap(lib(element)->NextSiblingElement()) : nullptr;
}

bool xml_element_is(const XmlElement *element, const char *name) {
  return element && equal_nocase(lib(element)->Name(), name);
}

const XmlElement *xml_element_child(const XmlElement *element, const char *name) {
  for (const XmlElement *child = xml_element_first_child(element); child;
       child = xml_element_next(child)) {
    if (xml_element_is(child, name)) return child;
  }
  return nullptr;
}

char *xml_element_text(const XmlElement *element) {
  const char *text = first_text(element);
  return text ? read_value(text) : nullptr;
}

char *xml_child_text(const XmlElement *element, const char *name) {
  for (const XmlElement *child = xml_element_first_child(element); child;
       child = xml_element_next(child)) {
    if (xml_element_is(child, name) && first_text(child)) return xml_element_text(child);
  }
  return nullptr;
}

bool xml_element_bool(const XmlElement *element) {
  return equal_nocase(first_text(element), "true");
}

int xml_element_int(const XmlElement *element) {
  const char *text = first_text(element);
  return text ? std::atoi(text) : 0;
}

float xml_element_float(const XmlElement *element) {
  const char *text = first_text(element);
  return text ? static_cast<float>(std::atof(text)) : 0.0f;
}

char *xml_attribute_text(const XmlElement *element, const char *name) {
  if (!element || !name) return nullptr;
  const char *value = lib(element)->Attribute(name);
  return value ? read_value(value) : nullptr;
}

char *xml_escape(const char *text) {
  if (!text) return nullptr;
  std::string out;
  out.reserve(std::strlen(text) + 16);
  for (const char *p = text; *p; ++p) {
    switch (*p) {
      case '&': out += "&amp;"; break;
      case '>': out += "&gt;"; break;
      case '<': out += "&lt;"; break;
      case '"': out += "&quot;"; break;
      case ' ': out += "&sp;"; break;
      case '\t': out += "&tab;"; break;
      case '\n': out += "&nl;"; break;
      case '\r': out += "&rt;"; break;
      default: out.push_back(*p);
    }
  }
  return copy_text(out);
}

char *xml_unescape(const char *text) {
  if (!text) return nullptr;
  std::string out = text;
  if (out.find('&') != std::string::npos) {
    for (const Entity &e : kUnescape) replace_all(out, e.name, e.ch);
  }
  return copy_text(out);
}
