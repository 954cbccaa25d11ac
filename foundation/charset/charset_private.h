// What the character-set converters share among themselves: result builders,
// the table layouts and the converter functions the records point to.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/charset/charset.h"

namespace charset_detail {

// New Sys_x_Alloc copies of built strings (null when memory runs out).
char16_t *units_result(const std::u16string &units);
char *bytes_result(const std::string &bytes);

// Records a failure at index when error_position is given. Returns true
// when the caller must fail (an error position was asked for).
inline bool fail_at(int *error_position, long index) {
  if (!error_position) return false;
  *error_position = static_cast<int>(index);
  return true;
}

// Appends the base64 form of the run of units starting at units[*i] that
// ends at NUL, the shift character or a directly written unit: 16 bits per
// unit, padded to whole 6-bit digits of alphabet, then "-". *i ends after
// the run. UTF-7 and IMAP's modified UTF-7 differ only in the alphabet, the
// shift character and what is written directly.
template <class Direct>
void append_base64_run(std::string &out, const char16_t *units, size_t *i, const char *alphabet,
                       char16_t shift, Direct direct) {
  uint32_t bits = 0;
  int count = 0;
  for (; units[*i] && units[*i] != shift && !direct(units[*i]); ++*i) {
    bits = (bits << 16) | units[*i];
    count += 16;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 0x3F]);
    }
    bits &= (1u << count) - 1;
  }
  if (count) out.push_back(alphabet[(bits << (6 - count)) & 0x3F]);
  out.push_back('-');
}

// Appends a code point as one unit or a surrogate pair.
inline void append_code_point(std::u16string &out, char32_t cp) {
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Reads the code point at units[i] (a surrogate pair counts as one) and
// sets *length to the units used. A lone surrogate is returned as itself.
inline char32_t read_code_point(const char16_t *units, size_t i, int *length) {
  char16_t u = units[i];
  *length = 1;
  if (u >= 0xD800 && u < 0xDC00 && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
    *length = 2;
    return 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
  }
  return u;
}

// Single-byte sets: 128 entries for 0x80-0xFF, or 256 for a full table
// (IBM864). Entry 0 is unmapped.
struct SbcsTable {
  const uint16_t *map;
  int size;
};

// Index of each single-byte set in the generated tables.
inline constexpr int SBCS_COUNT = 38;
const SbcsTable *sbcs_table(int index);

// Double-byte standards held as dense lead x trail grids of code points
// (0 = unmapped), unpacked from the generated data on first use.
enum DbcsGrid : int {
  GRID_GBK,         // lead 0x81-0xFE, trail 0x40-0xFE
  GRID_BIG5_HKSCS,  // lead 0x87-0xFE, trail 0x40-0xFE
  GRID_CP949,       // lead 0x81-0xFE, trail 0x41-0xFE
  GRID_JIS0208,     // EUC form: lead and trail 0xA1-0xFE
  GRID_JIS0212,     // EUC form: lead and trail 0xA1-0xFE (after 0x8F in EUC-JP)
  GRID_COUNT
};

struct Grid {
  int lead_first, lead_last, trail_first, trail_last;
  const char32_t *cells;  // (lead_last-lead_first+1) * (trail_last-trail_first+1)
  char32_t at(int lead, int trail) const {
    if (lead < lead_first || lead > lead_last || trail < trail_first || trail > trail_last)
      return 0;
    return cells[(lead - lead_first) * (trail_last - trail_first + 1) + (trail - trail_first)];
  }
};

const Grid &dbcs_grid(DbcsGrid which);

// Generated data (charset_tables.cpp): the packed grids, the positions where
// a derived set differs from the grid it shares (ended by {0, 0}), and the
// case rows.
struct CodeOverride {
  uint16_t code;   // lead << 8 | trail
  char32_t value;  // 0 = unmapped
};
const char *dbcs_packed(DbcsGrid which);
const CodeOverride *gb2312_overrides();
const CodeOverride *euc_kr_overrides();
const CodeOverride *shift_jis_overrides();

struct CaseRow {
  int32_t unit, upper, lower, title;  // case forms as offsets from unit
};
const CaseRow *unicode_case_rows(size_t *count);

// Converter entry points the records point to.
char16_t *sbcs_to_unicode(const Charset *cs, const char *bytes, int *error_position);
char *sbcs_from_unicode(const Charset *cs, const char16_t *units, int *error_position);
char *sbcs_to_upper(const Charset *cs, const char *bytes, int *error_position);
char *sbcs_to_lower(const Charset *cs, const char *bytes, int *error_position);
char *sbcs_to_title(const Charset *cs, const char *bytes, int *error_position);

char16_t *utf8_to_unicode(const Charset *cs, const char *bytes, int *error_position);
char *utf8_from_unicode(const Charset *cs, const char16_t *units, int *error_position);
char16_t *utf7_to_unicode(const Charset *cs, const char *bytes, int *error_position);
char *utf7_from_unicode(const Charset *cs, const char16_t *units, int *error_position);
char16_t *modutf7_to_unicode(const Charset *cs, const char *bytes, int *error_position);
char *modutf7_from_unicode(const Charset *cs, const char16_t *units, int *error_position);

// Kinds of double-byte converter; a record's tables pointer is a DbcsKind.
enum class DbcsKind : int { GB2312, GBK, BIG5, BIG5_HKSCS, EUC_JP, SHIFT_JIS, EUC_KR, CP949 };
// The code point of one character code of a set (one byte, lead << 8 |
// trail, or 0x8F << 16 | pair for EUC-JP's JIS X 0212), 0 when the set
// refuses or does not map it. Codes are not checked for well-formedness
// here beyond the grid's ranges.
char32_t dbcs_lookup(DbcsKind kind, uint32_t code);
// The code of a code point in a set (the hash table of the set's pairs), 0
// when the set has none.
uint32_t dbcs_encode(DbcsKind kind, char32_t cp);
char16_t *dbcs_to_unicode(const Charset *cs, const char *bytes, int *error_position);
char *dbcs_from_unicode(const Charset *cs, const char16_t *units, int *error_position);

char16_t *iso2022jp_to_unicode(const Charset *cs, const char *bytes, int *error_position);
char *iso2022jp_from_unicode(const Charset *cs, const char16_t *units, int *error_position);
char16_t *iso2022kr_to_unicode(const Charset *cs, const char *bytes, int *error_position);
char *iso2022kr_from_unicode(const Charset *cs, const char16_t *units, int *error_position);

// Case change through Unicode for the multi-byte sets: to-Unicode, map each
// unit, from-Unicode.
char *unicode_case_upper(const Charset *cs, const char *bytes, int *error_position);
char *unicode_case_lower(const Charset *cs, const char *bytes, int *error_position);
char *unicode_case_title(const Charset *cs, const char *bytes, int *error_position);
// The case functions of a set without them: no result.
char *no_case(const Charset *cs, const char *bytes, int *error_position);

}  // namespace charset_detail
