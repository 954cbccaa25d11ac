// Replacing every occurrence of a text, with or without regard to case.
#include "foundation/text/str.h"

#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"

#include <cstring>

namespace {

using Finder = const char *(*)(const char *text, const char *needle);

const char *find_exact(const char *text, const char *needle) { return std::strstr(text, needle); }

const char *find_nocase(const char *text, const char *needle) {
  return str_find_nocase(text, needle);
}

struct Failure {
  int code;
  const char *message;
};

// The search goes on after each inserted replacement, so a replacement that
// contains old is never replaced again. The result is measured first and
// built in one block.
char *replace_all(const char *text, const char *old, const char *new_text, Finder find,
                  Failure failure) {
  if (!text || str_is_empty(old) || !new_text) return nullptr;
  size_t old_len = std::strlen(old), new_len = std::strlen(new_text);
  size_t hits = 0;
  for (const char *at = find(text, old); at; at = find(at + old_len, old)) ++hits;
  if (!hits) return nullptr;
  size_t size = std::strlen(text) - hits * old_len + hits * new_len + 1;
  auto *out = static_cast<char *>(Sys_x_Alloc(size));
  if (!out) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, failure.code, "%s", failure.message);
    return nullptr;
  }
  char *o = out;
  const char *p = text;
  for (const char *at = find(p, old); at; at = find(p, old)) {
    std::memcpy(o, p, static_cast<size_t>(at - p));
    o += at - p;
    std::memcpy(o, new_text, new_len);
    o += new_len;
    p = at + old_len;
  }
  std::strcpy(o, p);
  return out;
}

}  // namespace

char *str_replace_all(const char *text, const char *old, const char *new_text) {
  return replace_all(text, old, new_text, find_exact, {5007, "can't alloc NewStr buf"});
}

char *str_replace_all_nocase(const char *text, const char *old, const char *new_text) {
  return replace_all(text, old, new_text, find_nocase, {50010, "can't NewStr buf"});
}
