// "**" piece patterns of filter conditions: "**a*b*@" asks for the pieces in
// order, "**a*b*0,10" also bounds the gap between neighbours (characters
// from the end of one piece to the start of the next).
#include "filtering/rules/filter_list.h"

#include "foundation/charset/charset.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"

#include <cstdlib>
#include <cstring>

namespace {

// The leading decimal number of at most 62 characters of text; 0 when it is
// not numeric.
int bounded_number(const std::string &text) {
  return std::atoi(text.substr(0, 62).c_str());
}

// The piece in the text's charset: converted from UTF-8 when a charset is
// given ("gbk" as second try for "gb2312"), else as stored.
std::string prepare_piece(const std::string &piece, const char *charset) {
  if (!charset || !*charset) return piece;
  char *converted = charset_convert_by_name(piece.c_str(), "UTF-8", charset);
  if (!converted && str_compare_nocase(charset, "gb2312") == 0)
    converted = charset_convert_by_name(piece.c_str(), "UTF-8", "gbk");
  if (!converted) return piece;
  std::string out = converted;
  Sys_x_Free(converted);
  return out;
}

// Characters between two offsets: UTF-8 code points when the text is UTF-8
// (no charset named), else bytes.
long gap_length(const char *text, long from, long to, const char *charset) {
  if (to < from) return to - from;
  if (charset && *charset) return to - from;
  long n = 0;
  for (long i = from; i < to; i++)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) n++;
  return n;
}

}  // namespace

std::unique_ptr<FilterPattern> filter_pattern_parse(const char *value) {
  if (!value || std::strncmp(value, "**", 2) != 0 || std::strlen(value) < 9) return nullptr;
  StrArray parts = strarr_split(value + 2, "*");
  int count = strarr_count(parts);
  if (count < 3) {
    strarr_free(parts);
    return nullptr;
  }
  auto pattern = std::make_unique<FilterPattern>();
  std::string last = parts[count - 1];
  for (int i = 0; i < count - 1; i++) pattern->pieces.emplace_back(parts[i]);
  strarr_free(parts);
  if (str_compare_nocase(last.c_str(), "@") == 0) {
    pattern->kind = 1;
    return pattern;
  }
  size_t comma = last.find(',');
  if (comma == std::string::npos) return nullptr;
  pattern->kind = 0;
  pattern->min_distance = bounded_number(last.substr(0, comma));
  pattern->max_distance = bounded_number(last.substr(comma + 1));
  if (pattern->max_distance == 0) return nullptr;
  return pattern;
}

bool filter_pattern_match(const FilterPattern &pattern, const char *text, const char *charset) {
  if (pattern.pieces.empty()) return true;
  if (!text) return false;
  long previous_start = 0, previous_end = 0;
  bool first = true;
  for (const std::string &stored : pattern.pieces) {
    std::string piece = prepare_piece(stored, charset);
    const char *from = pattern.kind == 1 || first ? text : text + previous_start;
    const char *found = str_find_nocase(from, piece.c_str());
    if (!found) return false;
    long start = found - text;
    if (pattern.kind == 1) {
      if (!first && start < previous_start) return false;
    } else if (!first) {
      long gap = gap_length(text, previous_end, start, charset);
      if (gap < pattern.min_distance || gap > pattern.max_distance) return false;
    }
    previous_start = start;
    previous_end = start + long(piece.size());
    first = false;
  }
  return true;
}
