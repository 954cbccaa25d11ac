// UTF-8 and UTF-7 (RFC 2152) to and from 16-bit units.
//
// UTF-8 input must be well formed: overlong forms, encoded surrogates and
// values above U+10FFFF are refused, since a lenient reader lets "/" or "<"
// slip past checks in disguise. Characters outside the Basic Multilingual
// Plane become surrogate pairs and pairs are written back as one 4-byte
// sequence.
#include <cstring>

#include "foundation/charset/charset_private.h"

namespace charset_detail {

namespace {

// Length and value of the well-formed sequence at s, 0 when there is none.
int utf8_sequence(const unsigned char *s, char32_t *value) {
  unsigned char b = s[0];
  int length;
  char32_t cp;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (b < 0x80) {
    *value = b;
    return 1;
  } else if (b >= 0xC2 && b <= 0xDF) {
    length = 2, cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    length = 3, cp = b & 0x0F;
    if (b == 0xE0) low = 0xA0;
    if (b == 0xED) high = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    length = 4, cp = b & 0x07;
    if (b == 0xF0) low = 0x90;
    if (b == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (int k = 1; k < length; ++k) {
    unsigned char c = s[k];
    if (k == 1 ? (c < low || c > high) : (c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  *value = cp;
  return length;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Characters UTF-7 writes as themselves: RFC 2152 set D and white space.
bool utf7_direct(char16_t u) {
  if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9')) return true;
  return u && std::strchr("'(),-./:? \t\r\n", static_cast<char>(u)) && u < 0x80;
}

}  // namespace

char16_t *utf8_to_unicode(const Charset *, const char *bytes, int *error_position) {
  if (!bytes) return nullptr;
  auto *s = reinterpret_cast<const unsigned char *>(bytes);
  std::u16string out;
  out.reserve(std::strlen(bytes));
  for (size_t i = 0; s[i];) {
    char32_t cp;
    int length = utf8_sequence(s + i, &cp);
    if (!length) {
      if (fail_at(error_position, static_cast<long>(i))) return nullptr;
      out.push_back(static_cast<char16_t>(static_cast<signed char>(s[i])));
      ++i;
      continue;
    }
    append_code_point(out, cp);
    i += length;
  }
  if (error_position) *error_position = -1;
  return units_result(out);
}

char *utf8_from_unicode(const Charset *, const char16_t *units, int *error_position) {
  if (!units) return nullptr;
  std::string out;
  for (size_t i = 0; units[i];) {
    int used;
    char32_t cp = read_code_point(units, i, &used);
    if (cp >= 0xD800 && cp < 0xE000) {  // a lone surrogate
      if (fail_at(error_position, static_cast<long>(i))) return nullptr;
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
    i += used;
  }
  if (error_position) *error_position = -1;
  return bytes_result(out);
}

char16_t *utf7_to_unicode(const Charset *, const char *bytes, int *error_position) {
  if (!bytes) return nullptr;
  auto *s = reinterpret_cast<const unsigned char *>(bytes);
  std::u16string out;
  for (size_t i = 0; s[i];) {
    if (s[i] >= 0x80) {
      if (fail_at(error_position, static_cast<long>(i))) return nullptr;
      out.push_back(s[i++]);
      continue;
    }
    if (s[i] != '+') {
      out.push_back(s[i++]);
      continue;
    }
    ++i;
    if (s[i] == '-') {  // "+-" is "+"
      out.push_back('+');
      ++i;
      continue;
    }
    uint32_t bits = 0;
    int count = 0;
    for (int v; s[i] && (v = base64_value(s[i])) >= 0; ++i) {
      bits = (bits << 6) | static_cast<uint32_t>(v);
      count += 6;
      if (count >= 16) {
        count -= 16;
        out.push_back(static_cast<char16_t>(bits >> count));
        bits &= (1u << count) - 1;
      }
    }
    if (s[i] == '-') ++i;  // the run's end mark is absorbed
  }
  if (error_position) *error_position = -1;
  return units_result(out);
}

char *utf7_from_unicode(const Charset *, const char16_t *units, int *error_position) {
  if (!units) return nullptr;
  std::string out;
  for (size_t i = 0; units[i];) {
    char16_t u = units[i];
    if (u == '+') {
      out += "+-";
      ++i;
      continue;
    }
    if (utf7_direct(u)) {
      out.push_back(static_cast<char>(u));
      ++i;
      continue;
    }
    out.push_back('+');
    append_base64_run(out, units, &i, kBase64, u'+', utf7_direct);
  }
  if (error_position) *error_position = -1;
  return bytes_result(out);
}

}  // namespace charset_detail
