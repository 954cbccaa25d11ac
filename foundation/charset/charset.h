// Character sets: one constant Charset record per set, conversion between any
// two sets through 16-bit Unicode (UTF-16 code units), case changes, and the
// IMAP modified UTF-7 folder-name codec.
//
// Every result is a new NUL-terminated string from Sys_x_Alloc that the caller
// frees with Sys_x_Free. An error_position pointer, when given, receives -1 on
// success; when a character cannot be converted it receives that character's
// index (byte index for byte input, unit index for unit input) and the call
// returns null. Without it, unconvertible input is passed on in a fallback
// form and the call succeeds. Characters outside the Basic Multilingual Plane
// travel as surrogate pairs. The tables are fixed: nothing depends on the
// process locale, and the library keeps no state besides tables built once on
// first use.
#pragma once

#include <cstddef>
#include <cstdint>

#include "foundation/charset/unicode.h"

struct Charset;

// Bytes to a new unit string ending in 0, or null.
using CharsetToUnicode = char16_t *(*)(const Charset *charset, const char *bytes,
                                       int *error_position);
// Units to a new byte string, or null.
using CharsetFromUnicode = char *(*)(const Charset *charset, const char16_t *units,
                                     int *error_position);
// Bytes to a new byte string in another case, or null.
using CharsetCaseFunc = char *(*)(const Charset *charset, const char *bytes,
                                  int *error_position);

struct Charset {
  const char *name;  // upper case
  unsigned flags;    // not used by this system
  CharsetToUnicode to_unicode;
  CharsetFromUnicode from_unicode;
  CharsetCaseFunc to_upper;
  CharsetCaseFunc to_lower;
  CharsetCaseFunc to_title;
  const Charset *search_charset;  // not used by this system
  const void *tables;             // the converter's own mapping data
};

// The record for a name, compared without regard to case. An empty or null
// name gives ISO-8859-1; an unknown name gives null.
[[nodiscard]] const Charset *charset_find(const char *name);

// The record "X-IMAP-MODUTF-7" (IMAP modified UTF-7). It is not in the name
// table; the IMAP folder-name functions use it directly.
[[nodiscard]] const Charset *charset_modutf7();

// Converts text from one set to another through Unicode. Null for a null text
// or a null record. When both records have the same name the result is a plain
// copy. When a character does not convert the result is null and errno is
// EINVAL. Caller frees with Sys_x_Free.
[[nodiscard]] char *charset_convert(const char *text, const Charset *from, const Charset *to);

// charset_convert with both records looked up by name; null when either name
// is null or unknown (errno EINVAL for an unknown name).
[[nodiscard]] char *charset_convert_by_name(const char *text, const char *from_name,
                                            const char *to_name);

// charset_convert from GB2312 to UTF-8.
[[nodiscard]] char *charset_gb2312_to_utf8(const char *text);

// Decodes an IMAP modified UTF-7 folder name to UTF-8; when the name does not
// decode, a plain copy of it. Null only for a null name or no memory.
[[nodiscard]] char *charset_modutf7_to_utf8(const char *name);

// IMAP modified UTF-7 (RFC 3501 5.1.3) to units. Fails (null, error position
// at the offending byte) at a byte outside 0x20-0x7E outside a run and at a
// character outside the alphabet inside a run.
[[nodiscard]] char16_t *charset_modutf7_decode(const char *text, int *error_position);

// Units to IMAP modified UTF-7: printable ASCII as itself, "&" as "&-", every
// other unit in "&...-" runs. Never fails on content; error_position is set
// to -1.
[[nodiscard]] char *charset_modutf7_encode(const char16_t *units, int *error_position);
