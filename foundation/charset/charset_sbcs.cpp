// Single-byte character sets: one table for the upper half (or for all 256
// bytes where the lower half is not ASCII), and per-set byte case tables
// derived once from the table and the Unicode case rows.
#include <array>
#include <cstring>

#include "foundation/charset/charset_private.h"

namespace charset_detail {

namespace {

const SbcsTable &table_of(const Charset *cs) { return *static_cast<const SbcsTable *>(cs->tables); }

// The unit of byte b, 0 when unmapped.
char16_t unit_of(const SbcsTable &t, unsigned char b) {
  if (t.size == 256) return t.map[b];
  return b < 0x80 ? b : t.map[b - 0x80];
}

// The byte of unit u, -1 when the set has none. The entry at the unit's own
// low bits is tried before the whole table is searched.
int byte_of(const SbcsTable &t, char16_t u) {
  if (t.size == 128) {
    if (u < 0x80) return u;
    if (t.map[u & 0x7F] == u) return 0x80 + (u & 0x7F);
    for (int i = 0; i < 128; ++i)
      if (t.map[i] == u) return 0x80 + i;
    return -1;
  }
  if (t.map[u & 0xFF] == u) return u & 0xFF;
  for (int i = 1; i < 256; ++i)
    if (t.map[i] == u) return i;
  return -1;
}

enum CaseKind { UPPER, LOWER, TITLE };

// Byte case tables: entry 0 marks a byte the set does not define.
struct ByteCase {
  std::array<std::array<unsigned char, 256>, 3> map;
};

const ByteCase &byte_case(const Charset *cs) {
  static const std::array<ByteCase, SBCS_COUNT> all = [] {
    std::array<ByteCase, SBCS_COUNT> x{};
    char16_t (*fn[3])(char16_t) = {unicode_to_upper, unicode_to_lower, unicode_to_title};
    for (int s = 0; s < SBCS_COUNT; ++s) {
      const SbcsTable &t = *sbcs_table(s);
      for (int b = 1; b < 256; ++b) {
        char16_t u = unit_of(t, static_cast<unsigned char>(b));
        if (!u) continue;
        for (int k = 0; k < 3; ++k) {
          int to = byte_of(t, fn[k](u));
          x[s].map[k][b] = static_cast<unsigned char>(to > 0 ? to : b);
        }
      }
    }
    return x;
  }();
  return all[&table_of(cs) - sbcs_table(0)];
}

char *change_case(const Charset *cs, const char *bytes, int *error_position, CaseKind kind) {
  if (!bytes) return nullptr;
  const auto &map = byte_case(cs).map[kind];
  std::string out(bytes);
  for (size_t i = 0; i < out.size(); ++i) {
    unsigned char to = map[static_cast<unsigned char>(out[i])];
    if (!to) {
      if (fail_at(error_position, static_cast<long>(i))) return nullptr;
      continue;
    }
    out[i] = static_cast<char>(to);
  }
  if (error_position) *error_position = -1;
  return bytes_result(out);
}

}  // namespace

char16_t *sbcs_to_unicode(const Charset *cs, const char *bytes, int *error_position) {
  if (!bytes) return nullptr;
  const SbcsTable &t = table_of(cs);
  std::u16string out;
  out.reserve(std::strlen(bytes));
  for (size_t i = 0; bytes[i]; ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    char16_t u = unit_of(t, b);
    if (!u) {
      if (fail_at(error_position, static_cast<long>(i))) return nullptr;
      u = b;
    }
    out.push_back(u);
  }
  if (error_position) *error_position = -1;
  return units_result(out);
}

char *sbcs_from_unicode(const Charset *cs, const char16_t *units, int *error_position) {
  if (!units) return nullptr;
  const SbcsTable &t = table_of(cs);
  std::string out;
  for (size_t i = 0; units[i]; ++i) {
    int b = byte_of(t, units[i]);
    if (b <= 0) {
      if (fail_at(error_position, static_cast<long>(i))) return nullptr;
      b = (units[i] & 0x7F) | 0x80;
    }
    out.push_back(static_cast<char>(b));
  }
  if (error_position) *error_position = -1;
  return bytes_result(out);
}

char *sbcs_to_upper(const Charset *cs, const char *bytes, int *error_position) {
  return change_case(cs, bytes, error_position, UPPER);
}
char *sbcs_to_lower(const Charset *cs, const char *bytes, int *error_position) {
  return change_case(cs, bytes, error_position, LOWER);
}
char *sbcs_to_title(const Charset *cs, const char *bytes, int *error_position) {
  return change_case(cs, bytes, error_position, TITLE);
}

}  // namespace charset_detail
