// The stateful sets ISO-2022-JP / ISO-2022-JP-1 (RFC 1468, RFC 2237) and
// ISO-2022-KR (RFC 1557). Escape sequences (and for Korean shift-out and
// shift-in) switch between ASCII and a double-byte set whose bytes are the
// EUC bytes less 0x80. Output always returns to ASCII before a line end and
// at its end, so that every line and the text as a whole end in ASCII.
#include <cstring>

#include "foundation/charset/charset_private.h"

namespace charset_detail {

namespace {

// Translates between UTF-16 units and seven-bit text in which a byte's meaning depends on the
// switches before it. Each converter walks its input once, starting in ASCII and keeping the
// current mode in local variables, so no state passes from one call to the next and a text must be
// given whole. Character mapping is left to the EUC-JP and EUC-KR tables: readers set the high bit
// of both bytes before dbcs_lookup, and writers clear it from what dbcs_encode returns.
constexpr char ESC = 0x1B, SO = 0x0E, SI = 0x0F;

enum class Jis { ASCII, ROMAN, X0208, X0212 };

// The mode an escape sequence at s selects, and its length; 0 when unknown.
int jis_escape(const char *s, Jis *mode) {
  // Two sequences select X0208 on input, while jis_escape_of writes only the second. An escape cut
  // short by the end of the text matches nothing, since strncmp stops at the NUL, and mode then
  // keeps its value.
  static const struct {
    const char *seq;
    Jis mode;
  } escapes[] = {
      {"\x1B(B", Jis::ASCII},  {"\x1B(J", Jis::ROMAN},  {"\x1B$@", Jis::X0208},
      {"\x1B$B", Jis::X0208},  {"\x1B$(D", Jis::X0212},
  };
  for (const auto &e : escapes) {
    size_t n = std::strlen(e.seq);
    if (std::strncmp(s, e.seq, n) == 0) {
      *mode = e.mode;
      return static_cast<int>(n);
    }
  }
  return 0;
}

const char *jis_escape_of(Jis mode) {
  switch (mode) {
    case Jis::ASCII: return "\x1B(B";
    case Jis::ROMAN: return "\x1B(J";
    case Jis::X0208: return "\x1B$B";
    case Jis::X0212: return "\x1B$(D";
  }
  return "";
}

// The 94 byte values that can form half of a pair; space, DEL and controls cannot.
bool graphic(unsigned char b) { return b >= 0x21 && b <= 0x7E; }

}  // namespace

char16_t *iso2022jp_to_unicode(const Charset *, const char *bytes, int *error_position) {
  if (!bytes) return nullptr;
  auto *s = reinterpret_cast<const unsigned char *>(bytes);
  Jis mode = Jis::ASCII;
  std::u16string out;
  for (size_t i = 0; s[i];) {
    if (s[i] == ESC) {
      // An unknown escape falls through with ESC still at s[i] and is handled below as one
      // unconvertible byte; the bytes after it are read in the current mode.
      int n = jis_escape(bytes + i, &mode);
      if (n) {
        i += static_cast<size_t>(n);
        continue;
      }
    }
    char32_t cp = 0;
    size_t length = 1;
    if (s[i] >= 0x80 || s[i] == ESC) {
      cp = 0;
    } else if (mode == Jis::ASCII || !graphic(s[i])) {
      cp = s[i];  // controls and white space pass in every mode
    } else if (mode == Jis::ROMAN) {
      // The Roman set differs from ASCII at two bytes: 0x5C is the yen sign and 0x7E the overline.
      cp = s[i] == 0x5C ? 0xA5 : s[i] == 0x7E ? 0x203E : s[i];
    } else if (graphic(s[i + 1])) {
      // The bytes 0x30 0x21 become 0xB0A1, and in X0212 mode 0x8FB0A1. When the second byte is not
      // graphic this branch is not taken, so length stays 1 and a line end or the final NUL is not
      // swallowed.
      uint32_t pair = static_cast<uint32_t>((s[i] | 0x80) << 8 | (s[i + 1] | 0x80));
      cp = dbcs_lookup(DbcsKind::EUC_JP, mode == Jis::X0212 ? 0x8F0000 | pair : pair);
      length = 2;
    }
    if (!cp) {
      if (fail_at(error_position, static_cast<long>(i))) return nullptr;
      cp = 0xFFFD;
    }
    append_code_point(out, cp);
    i += length;
  }
  if (error_position) *error_position = -1;
  return units_result(out);
}

char *iso2022jp_from_unicode(const Charset *, const char16_t *units, int *error_position) {
  if (!units) return nullptr;
  Jis mode = Jis::ASCII;
  std::string out;
  // Writes an escape only when the mode changes, so a run of characters from one set shares a
  // single one.
  auto switch_to = [&](Jis want) {
    if (mode != want) out += jis_escape_of(want);
    mode = want;
  };
  for (size_t i = 0; units[i];) {
    int used;
    char32_t cp = read_code_point(units, i, &used);
    i += static_cast<size_t>(used);
    if (cp < 0x80) {
      // Line ends take this path too, which is what brings each line back to ASCII before it ends.
      switch_to(Jis::ASCII);
      out.push_back(static_cast<char>(cp));
      continue;
    }
    if (cp == 0xA5 || cp == 0x203E) {
      switch_to(Jis::ROMAN);
      out.push_back(cp == 0xA5 ? 0x5C : 0x7E);
      continue;
    }
    uint32_t code = dbcs_encode(DbcsKind::EUC_JP, cp);
    // Codes led by 0x8E are half-width katakana, which none of the escapes here can select, so
    // they count as unconvertible. A three-byte code passes the test because its shifted value is
    // 0x8Fxx.
    if (code && (code >> 8) != 0x8E) {
      switch_to(code >> 16 == 0x8F ? Jis::X0212 : Jis::X0208);
      // U+65E5 has the code 0xC6FC and is written as 0x46 0x7C. The mask also drops the 0x8F of a
      // three-byte code, which the escape already expresses.
      out.push_back(static_cast<char>((code >> 8) & 0x7F));
      out.push_back(static_cast<char>(code & 0x7F));
      continue;
    }
    // i has already moved past the character, so used is taken off to report its first unit.
    if (fail_at(error_position, static_cast<long>(i - used))) return nullptr;
    switch_to(Jis::ASCII);
    out.push_back('?');
  }
  switch_to(Jis::ASCII);
  if (error_position) *error_position = -1;
  return bytes_result(out);
}

char16_t *iso2022kr_to_unicode(const Charset *, const char *bytes, int *error_position) {
  if (!bytes) return nullptr;
  auto *s = reinterpret_cast<const unsigned char *>(bytes);
  bool shifted = false;
  std::u16string out;
  for (size_t i = 0; s[i];) {
    // Skipped wherever it appears, without changing the shift state. This must come before the ESC
    // test below, which refuses any other escape.
    if (std::strncmp(bytes + i, "\x1B$)C", 4) == 0) {  // the designation, once per text
      i += 4;
      continue;
    }
    if (s[i] == SO || s[i] == SI) {
      // Repeating the same shift is harmless, as it sets the state and does not toggle it.
      shifted = s[i] == SO;
      ++i;
      continue;
    }
    char32_t cp = 0;
    size_t length = 1;
    if (s[i] >= 0x80 || s[i] == ESC) {
      cp = 0;
    } else if (!shifted || !graphic(s[i])) {
      cp = s[i];
    } else if (graphic(s[i + 1])) {
      // An unmapped pair still has length 2, so it gives one replacement character and the pairs
      // after it stay aligned.
      cp = dbcs_lookup(DbcsKind::EUC_KR,
                       static_cast<uint32_t>((s[i] | 0x80) << 8 | (s[i + 1] | 0x80)));
      length = 2;
    }
    if (!cp) {
      if (fail_at(error_position, static_cast<long>(i))) return nullptr;
      cp = 0xFFFD;
    }
    append_code_point(out, cp);
    i += length;
  }
  if (error_position) *error_position = -1;
  return units_result(out);
}

char *iso2022kr_from_unicode(const Charset *, const char16_t *units, int *error_position) {
  if (!units) return nullptr;
  bool shifted = false, designated = false;
  std::string out;
  for (size_t i = 0; units[i];) {
    int used;
    char32_t cp = read_code_point(units, i, &used);
    i += static_cast<size_t>(used);
    uint32_t code = cp < 0x80 ? cp : dbcs_encode(DbcsKind::EUC_KR, cp);
    if (!code) {
      if (fail_at(error_position, static_cast<long>(i - used))) return nullptr;
      code = '?';
    }
    if (code < 0x80) {
      // Covers line ends and the '?' fallback as well, so neither is written while shifted out.
      if (shifted) out.push_back(SI);
      shifted = false;
      out.push_back(static_cast<char>(code));
      continue;
    }
    // Done at the first Korean character, so pure ASCII text gets no designation. U+D55C alone,
    // code 0xC7D1, gives the designation, SO, 0x47 0x51 and SI.
    if (!designated) out.insert(0, "\x1B$)C");  // at the start of the first line
    designated = true;
    if (!shifted) out.push_back(SO);
    shifted = true;
    out.push_back(static_cast<char>((code >> 8) & 0x7F));
    out.push_back(static_cast<char>(code & 0x7F));
  }
  if (shifted) out.push_back(SI);
  if (error_position) *error_position = -1;
  return bytes_result(out);
}

}  // namespace charset_detail
