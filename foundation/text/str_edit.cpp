// Changing texts in place: case, trimming, unquoting, unfolding header
// lines and reading digits out of GB2312 text.
#include "foundation/text/str.h"

#include <cstring>

namespace {

inline bool in_set(const char *set, char c) { return c && std::strchr(set, c); }

inline bool is_fold(char c) { return c == '\r' || c == '\n' || c == ' ' || c == '\t'; }

struct DigitCode {
  unsigned char lead, trail;
  char digit;
};

// GB2312 codes of the full-width digits, the numerals and the financial
// numerals.
constexpr DigitCode kDigitCodes[] = {
    {0xA3, 0xB0, '0'}, {0xA3, 0xB1, '1'}, {0xA3, 0xB2, '2'}, {0xA3, 0xB3, '3'},
    {0xA3, 0xB4, '4'}, {0xA3, 0xB5, '5'}, {0xA3, 0xB6, '6'}, {0xA3, 0xB7, '7'},
    {0xA3, 0xB8, '8'}, {0xA3, 0xB9, '9'},  // ０-９
    {0xC1, 0xE3, '0'}, {0xD2, 0xBB, '1'}, {0xB6, 0xFE, '2'}, {0xC8, 0xFD, '3'},
    {0xCB, 0xC4, '4'}, {0xCE, 0xE5, '5'}, {0xC1, 0xF9, '6'}, {0xC6, 0xDF, '7'},
    {0xB0, 0xCB, '8'}, {0xBE, 0xC5, '9'},  // 零一二三四五六七八九
    {0xD2, 0xBC, '1'}, {0xB7, 0xA1, '2'}, {0xC8, 0xFE, '3'}, {0xCB, 0xC1, '4'},
    {0xCE, 0xE9, '5'}, {0xC2, 0xBD, '6'}, {0xC6, 0xE2, '7'}, {0xB0, 0xC6, '8'},
    {0xBE, 0xC1, '9'},  // 壹贰叁肆伍陆柒捌玖
};
static_assert(sizeof kDigitCodes / sizeof kDigitCodes[0] == 29);

}  // namespace

char *str_lower(char *text) {
  if (!text) return nullptr;
  for (char *p = text; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p + 32);
  return text;
}

char *str_trim_left(char *text, const char *set) {
  if (!text || !set) return text;
  char *p = text;
  while (in_set(set, *p)) ++p;
  if (p != text) std::memmove(text, p, std::strlen(p) + 1);
  return text;
}

char *str_trim_right(char *text, const char *set) {
  if (!text || !set) return text;
  size_t n = std::strlen(text);
  while (n && in_set(set, text[n - 1])) --n;
  text[n] = '\0';
  return text;
}

char *str_trim(char *text, const char *set) { return str_trim_left(str_trim_right(text, set), set); }

char *str_chomp(char *text) { return str_trim_right(text, "\r\n"); }

char *str_unquote_char(char *text, char c) {
  if (!text || !c) return text;
  char *out = text;
  for (const char *p = text; *p;) {
    if (*p == c) {
      if (p[1] == c) *out++ = c, p += 2;
      else ++p;
    } else {
      *out++ = *p++;
    }
  }
  *out = '\0';
  return text;
}

// Removing every run that starts at a CR or LF in one pass gives the same
// text as looking for CR first, then LF, until neither is left.
char *str_unfold_lines(char *text) {
  if (!text) return nullptr;
  char *out = text;
  for (const char *p = text; *p;) {
    if (*p == '\r' || *p == '\n') {
      while (is_fold(*p)) ++p;
    } else {
      *out++ = *p++;
    }
  }
  *out = '\0';
  return text;
}

char *str_normalize_digits(char *text) {
  if (!text) return nullptr;
  char *out = text;
  for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p;) {
    if (*p >= '0' && *p <= '9') {
      *out++ = static_cast<char>(*p++);
      continue;
    }
    if (*p >= 0x80 && p[1]) {
      // A double-byte character is taken, or dropped, whole, so that its
      // second byte is never read as the start of another one.
      for (const DigitCode &d : kDigitCodes) {
        if (d.lead == p[0] && d.trail == p[1]) {
          *out++ = d.digit;
          break;
        }
      }
      p += 2;
      continue;
    }
    ++p;
  }
  *out = '\0';
  return text;
}
