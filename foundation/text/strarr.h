// String arrays: null-terminated arrays of separately allocated strings.
//
// A StrArray is a block of char pointers ended by a null pointer; every
// string and the block itself come from Sys_x_Alloc and are released with
// strarr_free. An array holding no strings is a valid, empty array.
#pragma once

#include <cstddef>

using StrArray = char **;

// Splits a copy of text at any of the delimiter characters; runs of
// delimiters count as one, so fields are never empty. Returns a new array
// (empty when there is no field) that the caller frees with strarr_free;
// null for null arguments or when memory runs out (ERR_MEMORY).
[[nodiscard]] StrArray strarr_split(const char *text, const char *delimiters);

// strarr_split at TAB, then each field unquoted with '"' (a doubled quote
// becomes one, a single one vanishes). Empty fields between two TABs are
// dropped. Caller frees; null for null or when memory runs out.
[[nodiscard]] StrArray strarr_split_tabbed(const char *line);

// Number of strings; 0 for null.
int strarr_count(const char *const *array);
inline int strarr_count(StrArray array) { return strarr_count(const_cast<const char *const *>(array)); }

// Frees the strings and the array; null-safe.
void strarr_free(StrArray array);

// A new array with the strings of first followed by those of second. The
// string pointers move, they are not copied: the first array block is freed
// (its strings now belong to the result) and the second block stays with
// the caller, whose strings are now shared with the result. Returns first
// unchanged when second is null or empty; null when memory runs out (first
// is then left untouched).
[[nodiscard]] StrArray strarr_concat(StrArray first, const StrArray second);
