// Text helpers used by the whole server.
//
// Texts are NUL-terminated byte strings. Case folding is ASCII only (A-Z,
// a-z); other bytes are never changed. Every function that returns new text
// returns a block from Sys_x_Alloc that the caller frees with Sys_x_Free.
// Functions that change text in place return the text they were given.
#pragma once

#include "foundation/text/strarr.h"

#include <cstdarg>
#include <cstddef>

// Copies and lengths.

// New copy of text; null for null or when memory runs out.
[[nodiscard]] char *str_dup(const char *text);
// Length of text; 0 for null.
size_t str_length(const char *text);
// True for null or "".
bool str_is_empty(const char *text);
// Returns text followed by more in a new block and frees text. A null or
// empty more returns text unchanged; a null text returns a copy of more.
// Null when memory runs out (text is freed then too).
[[nodiscard]] char *str_append(char *text, const char *more);
// Returns prefix followed by text in a new block and frees text. A null or
// empty prefix returns text; a null text returns a copy of prefix. Null
// when memory runs out (text is freed then too).
[[nodiscard]] char *str_prepend(char *text, const char *prefix);

// Formatting.

// Formats into a new block, as large as needed. Null for a null format or
// when memory runs out.
[[nodiscard]] char *str_vformat(const char *format, va_list args);
[[nodiscard]] char *str_format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Comparison and search.

// Byte-wise order: -1, 0 or 1. Null sorts before any text, two nulls are
// equal, "" sorts before any non-empty text.
int str_compare(const char *a, const char *b);
// Equality ignoring case: 0 when both are null or both are equal ignoring
// case, non-zero otherwise. Not an ordering.
int str_compare_nocase(const char *a, const char *b);
// Compares at most n characters ignoring case: nulls as str_compare, else
// -1, 0 or 1 by the first difference.
int str_ncompare_nocase(const char *a, const char *b, size_t n);
// First position in text where needle occurs ignoring case, or null. An
// empty needle matches at the start; null arguments give null.
const char *str_find_nocase(const char *text, const char *needle);
inline char *str_find_nocase(char *text, const char *needle) {
  return const_cast<char *>(str_find_nocase(static_cast<const char *>(text), needle));
}
// True when text ends with suffix ignoring case; false when either is null
// or empty or the suffix is longer.
bool str_ends_with_nocase(const char *text, const char *suffix);
// True when text begins with prefix ignoring ASCII case; false when either
// is null. An empty prefix begins every text.
bool str_starts_with_nocase(const char *text, const char *prefix);
// Compares two domain names from their ends ignoring case. True when one
// name is used up without a difference, or when, counting from the end, dot
// number dots + 1 is reached with everything after it equal (dots 1 asks for
// the last two labels). False at the first difference and for null or
// empty names.
bool str_domain_suffix_match(const char *a, const char *b, int dots);
// Shell-style match of the whole text: "*", "?", sets "[a-c]" with "^"
// negating and "\" quoting inside a set, "\" quoting outside. A set that is
// not closed never matches. 1 match, 0 no match.
int str_glob_match(const char *text, const char *pattern);
// The same ignoring ASCII case.
int str_glob_match_nocase(const char *text, const char *pattern);

// Changing texts in place; each returns text (null for null).

char *str_lower(char *text);
// Remove leading, trailing or both runs of characters occurring in set.
char *str_trim_left(char *text, const char *set);
char *str_trim_right(char *text, const char *set);
char *str_trim(char *text, const char *set);
// Removes all trailing CR and LF characters.
char *str_chomp(char *text);
// Removes every single occurrence of c and turns each doubled cc into one c.
char *str_unquote_char(char *text, char c);
// Joins folded header lines: each CR or LF with all CR, LF, space and TAB
// after it is removed; a break followed only by such characters ends the
// text.
char *str_unfold_lines(char *text);
// Replaces each GB2312 full-width digit and Chinese numeral by its ASCII
// digit, keeps ASCII digits and drops every other byte.
char *str_normalize_digits(char *text);

// Command-line arguments.

// Size of an argument buffer for str_next_arg; longer arguments are cut.
inline constexpr size_t STR_ARG_SIZE = 1024;

// Copies the next argument of a command line into out (at most out_size - 1
// bytes, always terminated; the rest of a longer argument is skipped) and
// advances *cursor past it. Arguments are separated by blanks and TABs; one
// starting with '"' runs to the closing quote, "" inside standing for one
// quote. Returns 0, ERR_NO_MORE_TOKENS (not recorded) when only blanks are
// left, -1 for null arguments or out_size 0.
int str_next_arg(const char **cursor, char *out, size_t out_size);
// All arguments of a line (each cut to 1023 bytes) as a new StrArray, and
// their count in *count when count is given. Null for null line or when
// memory runs out.
[[nodiscard]] StrArray str_split_args(const char *line, int *count);
// Splits text at the first occurrence of the first delimiter character (in
// the order of the set) that occurs at all. first_out gets the text before
// it, second_out the text after it, each cut to its size - 1; without any
// delimiter first_out gets the whole text and second_out is empty. Either
// output may be null. -1 for a null text, else 0.
int str_split_first(const char *text, const char *delimiters, char *first_out, size_t first_size,
                    char *second_out, size_t second_size);

// Replacement.

// New text with every occurrence of old replaced by new_text, or null when
// old does not occur, an argument is null, old is empty, or memory runs out;
// text stays the caller's in every case.
[[nodiscard]] char *str_replace_all(const char *text, const char *old, const char *new_text);
// The same, finding old ignoring case.
[[nodiscard]] char *str_replace_all_nocase(const char *text, const char *old, const char *new_text);

// Checks and small helpers.

// ERR_BAD_CHARACTERS (recorded) when text holds a byte below 32 other than
// TAB, or 127; 0 otherwise (also for null).
int str_check_no_controls(const char *text);
// True when text is null, empty or made only of bytes 32 to 127.
bool str_is_printable_ascii(const char *text);
// Decimal value of text by the C library's rules, or default_value for null.
int str_to_int_default(const char *text, int default_value);
