// Small text helpers shared by the directory readers (domains, virtual
// domains, aliases, organisation, accounts): taking over the new texts the
// XML readers return, lower-casing keys, and the "name begins with"
// comparison of element names.
#pragma once

#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

// The text as std::string ("" for null); frees it.
inline std::string dir_text_take(char *text) {
  std::string out = text ? text : "";
  Sys_x_Free(text);
  return out;
}

// A lower-case copy ("" for null).
inline std::string dir_text_lower(const char *text) {
  std::string out = text ? text : "";
  for (char &c : out) c = char(tolower(static_cast<unsigned char>(c)));
  return out;
}

// dir_text_take, lower-cased.
inline std::string dir_text_take_lower(char *text) {
  std::string out = dir_text_take(text);
  for (char &c : out) c = char(tolower(static_cast<unsigned char>(c)));
  return out;
}

// True when the element's name begins with prefix, ignoring case.
inline bool dir_text_name_begins(const XmlElement *element, const char *prefix) {
  return str_ncompare_nocase(xml_element_name(element), prefix, strlen(prefix)) == 0;
}

// The parts of text between separators (empty parts kept).
inline std::vector<std::string> dir_text_split(const std::string &text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}
