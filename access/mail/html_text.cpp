// HTML to plain text: one pass over the source with a small tag reader.
//
// This stands in for the antivirus library's HTML normaliser, whose
// interface the packaged library does not publish. It is meant for search
// and classification, not rendering: text between tags is kept with its
// white space collapsed, block elements start new lines, entities become
// UTF-8, and the contents of <script>, <style> and comments are dropped
// (comments can be asked for on their own).
#include "access/mail/html_text.h"

#include <cstring>

#include "access/mail/mime_stream_private.h"
#include "foundation/sys/sys_x.h"

namespace {

// Turns HTML into plain text, or collects its comments, by walking the source from front to back.
// Converter::text() sends each piece to the tag reader, the entity decoder or straight to the
// output. White space is not written when it is met but noted in pending_space_, and the next
// put() or newline() decides whether a blank appears. The public functions all go through
// html_text_convert, which builds a new Converter for each call because its output and flags
// accumulate.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

void put_utf8(std::string *out, unsigned long cp) {
  // Zero, surrogates and values past the last code point become U+FFFD, so the output stays valid
  // UTF-8 for whatever number an entity gives.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // The code point is split into 4, 6 and 6 bits: 0x2014 gives E2 80 94.
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

struct Entity {
  const char *name;
  unsigned long cp;
};
// Names are compared with their case, so "&AMP;" is not found and stays as written. A no-break
// space is entered as a plain blank and therefore collapses like one.
constexpr Entity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},
    {"apos", '\''},    {"nbsp", ' '},      {"copy", 0xA9},    {"reg", 0xAE},
    {"trade", 0x2122}, {"euro", 0x20AC},   {"pound", 0xA3},   {"yen", 0xA5},
    {"cent", 0xA2},    {"sect", 0xA7},     {"deg", 0xB0},     {"middot", 0xB7},
    {"bull", 0x2022},  {"hellip", 0x2026}, {"ndash", 0x2013}, {"mdash", 0x2014},
    {"lsquo", 0x2018}, {"rsquo", 0x2019},  {"ldquo", 0x201C}, {"rdquo", 0x201D},
    {"laquo", 0xAB},   {"raquo", 0xBB},    {"times", 0xD7},   {"divide", 0xF7},
};

// Decodes the entity at html[i] ("&..."); on success appends it, advances i
// past it and returns true.
bool decode_entity(std::string_view html, size_t *i, std::string *out) {
  size_t p = *i + 1;
  size_t semi = html.find(';', p);
  // A name has 1 to 10 characters. In "a & b, and later;" the semicolon is too far off, so the
  // ampersand stays ordinary text. On failure i is not moved.
  if (semi == std::string_view::npos || semi - p > 10 || semi == p) return false;
  std::string_view name = html.substr(p, semi - p);
  unsigned long cp = 0;
  if (name[0] == '#') {
    bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
    size_t d = hex ? 2 : 1;
    if (d >= name.size()) return false;
    for (; d < name.size(); d++) {
      char c = lower(name[d]);
      // A digit outside the base gives -1 and rejects the entity. "&#x41;" adds up to 4 * 16 + 1 =
      // 65, the letter A.
      int v = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (v < 0) return false;
      cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
      // Held one past the valid range, so more digits cannot overflow the value or bring it back
      // into range, and put_utf8 replaces it.
      if (cp > 0x10FFFF) cp = 0x110000;
    }
  } else {
    bool found = false;
    for (const Entity &e : kEntities) {
      if (name.size() == std::strlen(e.name) && name.compare(e.name) == 0) {
        cp = e.cp;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  put_utf8(out, cp);
  *i = semi + 1;
  return true;
}

constexpr const char *kBlockTags[] = {
    "address", "article", "aside", "blockquote", "br", "center", "dd", "div",
    "dl", "dt", "fieldset", "figure", "footer", "form", "h1", "h2", "h3", "h4", "h5", "h6",
    "header", "hr", "li", "main", "nav", "ol", "p", "pre", "section", "table", "title",
    "tr", "ul"};

bool is_block(const std::string &tag) {
  for (const char *b : kBlockTags)
    if (tag == b) return true;
  return false;
}

class Converter {
 public:
  explicit Converter(std::string_view html) : html_(html) {}

  std::string text() {
    for (size_t i = 0; i < html_.size();) {
      char c = html_[i];
      // A "<" not followed by a letter, "/", "!" or "?" is text, so "a < b" survives.
      if (c == '<' && starts_tag(i)) {
        i = tag(i);
      } else if (c == '&') {
        std::string decoded;
        if (decode_entity(html_, &i, &decoded)) {
          // A decoded blank joins the white space around it instead of being written, so a row of
          // "&nbsp;" yields one blank.
          if (decoded == " ") space();
          else put(decoded);
        } else {
          put(std::string_view(&html_[i++], 1));
        }
      } else if (is_ws(c)) {
        if (pre_ && c != '\r') put(std::string_view(&html_[i], 1));
        else space();
        i++;
      } else {
        put(std::string_view(&html_[i++], 1));
      }
    }
    while (!out_.empty() && (out_.back() == ' ' || out_.back() == '\n')) out_.pop_back();
    return out_;
  }

  std::string comments() {
    std::string out;
    for (size_t i = html_.find("<!--"); i != std::string_view::npos;
         i = html_.find("<!--", i)) {
      // The search starts behind the opening mark, so its dashes cannot also serve as the end. A
      // comment that is never closed runs to the end of the source and is the last one.
      size_t end = html_.find("-->", i + 4);
      out.append(html_.substr(i + 4, (end == std::string_view::npos ? html_.size() : end) - i - 4));
      out.push_back('\n');
      if (end == std::string_view::npos) break;
      i = end + 3;
    }
    return out;
  }

 private:
  // A true result also promises that a character follows the "<", which tag() reads without
  // checking.
  bool starts_tag(size_t i) const {
    if (i + 1 >= html_.size()) return false;
    char n = html_[i + 1];
    return (lower(n) >= 'a' && lower(n) <= 'z') || n == '/' || n == '!' || n == '?';
  }

  // Reads the tag at i and returns the index after it.
  size_t tag(size_t i) {
    // Has to come before the general scan, because a ">" or a quote inside a comment means
    // nothing.
    if (html_.compare(i, 4, "<!--") == 0) {
      size_t end = html_.find("-->", i + 4);
      return end == std::string_view::npos ? html_.size() : end + 3;
    }
    size_t p = i + 1;
    bool closing = html_[p] == '/';
    if (closing) p++;
    std::string name;
    // The slash ends the name too, so "<br/>" is read as "br".
    while (p < html_.size() && !is_ws(html_[p]) && html_[p] != '>' && html_[p] != '/')
      name.push_back(lower(html_[p++]));
    // The end of the tag: the first ">" outside quoted attribute values.
    char quote = 0;
    for (; p < html_.size(); p++) {
      char c = html_[p];
      // Only the quote that opened a value closes it. In <a title="1>0"> the first ">" is skipped
      // and the tag ends at the second.
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '>') {
        break;
      }
    }
    size_t next = p < html_.size() ? p + 1 : html_.size();
    if (!closing && (name == "script" || name == "style")) {
      // Skip to the matching end tag, ignoring case.
      std::string end = "</" + name;
      // The contents are not read as tags, so a "<" in a script does no harm. Without an end tag
      // the rest of the source is dropped.
      for (size_t q = next; q + end.size() <= html_.size(); q++) {
        bool match = true;
        for (size_t k = 0; k < end.size() && match; k++) match = lower(html_[q + k]) == end[k];
        if (match) {
          size_t gt = html_.find('>', q);
          return gt == std::string_view::npos ? html_.size() : gt + 1;
        }
      }
      return html_.size();
    }
    // A flag and not a depth: the first closing tag ends it. "pre" is also a block element and so
    // breaks the line below.
    if (name == "pre") pre_ = !closing;
    // Each "<br>" adds a line break, so two in a row leave an empty line, while "</p><p>" gives a
    // single break.
    if (name == "br") {
      newline(true);
    } else if (is_block(name)) {
      newline(false);
    } else if (name == "td" || name == "th") {
      // Keeps neighbouring table cells apart: "<td>1</td><td>2</td>" becomes "1 2".
      space();
    }
    return next;
  }

  void put(std::string_view s) {
    // The blank is written only between two pieces of text on one line, never at the start of the
    // output or of a line. "a <b> c" therefore gives "a c".
    if (pending_space_ && !out_.empty() && out_.back() != '\n') out_.push_back(' ');
    pending_space_ = false;
    out_.append(s);
  }
  void space() { pending_space_ = true; }
  void newline(bool always) {
    pending_space_ = false;
    while (!out_.empty() && out_.back() == ' ') out_.pop_back();
    // Block tags before the first text leave no empty line. This also means that the test of the
    // last character below never meets an empty string.
    if (out_.empty() && !always) return;
    if (always || out_.back() != '\n') out_.push_back('\n');
  }

  // Only a view, so the source text must outlive the converter.
  std::string_view html_;
  std::string out_;
  bool pending_space_ = false;
  bool pre_ = false;
};

}  // namespace

std::string html_text_convert(std::string_view html, bool comments) {
  Converter c(html);
  return comments ? c.comments() : c.text();
}

char *html_to_text(const char *html, int comments) {
  if (!html || !*html) return nullptr;
  std::string text = html_text_convert(html, comments != 0);
  char *out = static_cast<char *>(Sys_x_Alloc(text.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, text.data(), text.size());
  return out;
}

int html_text_append(BufFile *file, const char *html) {
  if (!file || !html) return 1;
  std::string text = html_text_convert(html, false);
  // A short write counts as failure, though part of the text may then already be in the file.
  return mime_stream::write(file, text.data(), text.size()) == static_cast<long>(text.size()) ? 0
                                                                                             : 1;
}
