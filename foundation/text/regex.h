// Regular expressions of filter rules, anti-spam rules, network control and
// link extraction (Perl-compatible syntax).
//
// Patterns come from rule files that outside parties may influence, and the
// subjects are mail, so every match runs under a step limit and a depth
// limit: a hostile pattern or subject makes the match fail instead of pinning
// a thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "foundation/text/strarr.h"

// Result of regex_test when the pattern does not compile.
inline constexpr int REGEX_BAD_PATTERN = -1;
// Result of regex_test when there is no match or matching failed.
inline constexpr int REGEX_NO_MATCH = -2;

// Matches pattern once against the whole subject. A pattern that ends in
// "/I" (and is at least 3 characters long) loses that suffix and is matched
// with case; any other pattern ignoring case. Returns the number of the
// highest capture set plus one (a match, at least 1), REGEX_BAD_PATTERN, or
// REGEX_NO_MATCH. A null pattern or subject gives 0.
int regex_test(const char *pattern, const char *subject);

// Every match of pattern (ignoring case) in subject, from the start, at most
// limit of them (1000 when limit is 0): the text of capture group (0 the
// whole match), trimmed of spaces, in a new array (free with strarr_free).
// A pattern that does not compile is logged ("fail to compile PCRE
// pattern(...)", with mark when given) and gives null; so does a lack of
// memory or a null argument.
[[nodiscard]] StrArray regex_extract_all(const char *pattern, const char *subject, int group,
                                         int limit, const char *mark);

// A compiled expression kept for many matches (rule lists loaded once).
struct RegexCode;
inline constexpr int REGEX_CASELESS = 1;
// UTF-8 pattern and subjects with Unicode properties: a class or a
// quantifier takes whole characters. Invalid UTF-8 in a subject never
// matches inside the bad bytes.
inline constexpr int REGEX_UTF = 2;
// Compiles pattern with the REGEX_ flags; null when it does not compile
// (*error_offset, when given, gets the offset of the error).
[[nodiscard]] RegexCode *regex_compile(const char *pattern, int flags, int *error_offset);
void regex_code_free(RegexCode *code);
// True when code matches somewhere in subject (under the step limits).
bool regex_code_match(const RegexCode *code, const char *subject, size_t length);
// Every match of code in subject from the start, at most limit of them: the
// text of capture group (0 the whole match), appended to out.
void regex_code_find_all(const RegexCode *code, const char *subject, size_t length, int group,
                         int limit, std::vector<std::string> *out);
