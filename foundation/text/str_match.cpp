// Comparison, case-insensitive search, domain suffixes and glob matching.
#include "foundation/text/str.h"

#include "foundation/sys/sys_x.h"

#include <cstring>

namespace {

inline unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

inline int sign(int v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

// Null before any text, two nulls equal; 2 when neither is null.
int null_order(const char *a, const char *b) {
  if (!a && !b) return 0;
  if (!a) return -1;
  if (!b) return 1;
  return 2;
}

// Matches one set starting after '['; *end receives the position after ']'.
// False (and *end null) when the set is not closed.
bool match_set(const char *p, unsigned char c, const char **end) {
  bool negate = false;
  if (*p == '^') {
    negate = true;
    ++p;
  }
  bool hit = false;
  while (*p && *p != ']') {
    unsigned char lo = static_cast<unsigned char>(*p);
    if (lo == '\\' && p[1]) lo = static_cast<unsigned char>(*++p);
    ++p;
    unsigned char hi = lo;
    if (*p == '-' && p[1] && p[1] != ']') {
      ++p;
      hi = static_cast<unsigned char>(*p);
      if (hi == '\\' && p[1]) hi = static_cast<unsigned char>(*++p);
      ++p;
    }
    if (c >= lo && c <= hi) hit = true;
  }
  if (*p != ']') {
    *end = nullptr;
    return false;
  }
  *end = p + 1;
  return hit != negate;
}

// Matches the pattern element at p against c; *next receives the pattern
// after the element, null when the element can never match (open set).
bool match_one(const char *p, unsigned char c, const char **next) {
  if (*p == '?') {
    *next = p + 1;
    return true;
  }
  if (*p == '[') return match_set(p + 1, c, next);
  if (*p == '\\' && p[1]) ++p;
  *next = p + 1;
  return static_cast<unsigned char>(*p) == c;
}

// Glob matching with one back-tracking point: the last '*' seen. This is
// exact for patterns whose other elements each match one character, and
// linear in the text for every pattern position.
int glob(const char *text, const char *pattern) {
  const char *t = text, *p = pattern;
  const char *star_p = nullptr, *star_t = nullptr;
  while (*t) {
    if (*p == '*') {
      while (*p == '*') ++p;
      star_p = p;
      star_t = t;
      continue;
    }
    const char *next = nullptr;
    if (*p && match_one(p, static_cast<unsigned char>(*t), &next)) {
      p = next;
      ++t;
      continue;
    }
    if (*p && !next) return 0;  // open set: never matches
    if (!star_p) return 0;
    p = star_p;
    t = ++star_t;
  }
  while (*p == '*') ++p;
  return *p == '\0';
}

}  // namespace

int str_compare(const char *a, const char *b) {
  int n = null_order(a, b);
  if (n != 2) return n;
  return sign(std::strcmp(a, b));
}

int str_compare_nocase(const char *a, const char *b) {
  int n = null_order(a, b);
  if (n != 2) return n;
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  for (; *x && *y; ++x, ++y)
    if (lower(*x) != lower(*y)) return sign(lower(*x) - lower(*y));
  return sign(*x - *y);
}

int str_ncompare_nocase(const char *a, const char *b, size_t n) {
  int o = null_order(a, b);
  if (o != 2) return o;
  const auto *x = reinterpret_cast<const unsigned char *>(a);
  const auto *y = reinterpret_cast<const unsigned char *>(b);
  for (; n; --n, ++x, ++y) {
    int d = lower(*x) - lower(*y);
    if (d) return sign(d);
    if (!*x) break;
  }
  return 0;
}

const char *str_find_nocase(const char *text, const char *needle) {
  if (!text || !needle) return nullptr;
  size_t n = std::strlen(needle);
  for (const char *p = text;; ++p) {
    if (str_ncompare_nocase(p, needle, n) == 0) return p;
    if (!*p) return nullptr;
  }
}

bool str_ends_with_nocase(const char *text, const char *suffix) {
  if (str_is_empty(text) || str_is_empty(suffix)) return false;
  size_t nt = std::strlen(text), ns = std::strlen(suffix);
  if (ns > nt) return false;
  return str_ncompare_nocase(text + nt - ns, suffix, ns) == 0;
}

bool str_starts_with_nocase(const char *text, const char *prefix) {
  if (!text || !prefix) return false;
  return str_ncompare_nocase(text, prefix, std::strlen(prefix)) == 0;
}

bool str_domain_suffix_match(const char *a, const char *b, int dots) {
  if (str_is_empty(a) || str_is_empty(b)) return false;
  size_t i = std::strlen(a), j = std::strlen(b);
  int seen = 0;
  while (i && j) {
    unsigned char x = lower(static_cast<unsigned char>(a[--i]));
    unsigned char y = lower(static_cast<unsigned char>(b[--j]));
    if (x != y) return false;
    if (x == '.' && ++seen == dots + 1) return true;
  }
  return true;
}

int str_glob_match(const char *text, const char *pattern) {
  if (!text || !pattern) return 0;
  return glob(text, pattern);
}

int str_glob_match_nocase(const char *text, const char *pattern) {
  if (!text || !pattern) return 0;
  char *t = str_lower(str_dup(text));
  char *p = str_lower(str_dup(pattern));
  int r = t && p ? glob(t, p) : 0;
  Sys_x_Free(t);
  Sys_x_Free(p);
  return r;
}
