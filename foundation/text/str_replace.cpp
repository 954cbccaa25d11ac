// Replacing every occurrence of a text, with or without regard to case.
#include "foundation/text/str.h"

#include "foundation/sys/sys_x.h"

#include <cstring>
#include <string>

namespace {

using Finder = const char *(*)(const char *text, const char *needle);

const char *find_exact(const char *text, const char *needle) { return std::strstr(text, needle); }

const char *find_nocase(const char *text, const char *needle) {
  return str_find_nocase(text, needle);
}

// The search goes on after each inserted replacement, so a replacement that
// contains old is never replaced again.
char *replace_all(const char *text, const char *old, const char *new_text, Finder find) {
  if (!text || str_is_empty(old) || !new_text) return nullptr;
  const char *at = find(text, old);
  if (!at) return nullptr;
  size_t old_len = std::strlen(old);
  std::string out;
  const char *p = text;
  for (; at; at = find(p, old)) {
    out.append(p, static_cast<size_t>(at - p));
    out.append(new_text);
    p = at + old_len;
  }
  out.append(p);
  return str_dup(out.c_str());
}

}  // namespace

char *str_replace_all(const char *text, const char *old, const char *new_text) {
  return replace_all(text, old, new_text, find_exact);
}

char *str_replace_all_nocase(const char *text, const char *old, const char *new_text) {
  return replace_all(text, old, new_text, find_nocase);
}
