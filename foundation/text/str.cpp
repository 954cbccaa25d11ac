// Copies, lengths, formatting and small checks of NUL-terminated texts.
#include "foundation/text/str.h"

#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// New block holding a (na bytes) followed by b (nb bytes), terminated.
char *join(const char *a, size_t na, const char *b, size_t nb) {
  // The extra byte is the terminator. Nothing here writes it, so it depends on Sys_x_Alloc
  // returning zeroed memory.
  auto *out = static_cast<char *>(Sys_x_Alloc(na + nb + 1));
  if (!out) return nullptr;
  // A part of length 0 may be a null pointer, as str_dup passes for b, and memcpy must not be
  // given null.
  if (na) std::memcpy(out, a, na);
  if (nb) std::memcpy(out + na, b, nb);
  return out;
}

}  // namespace

char *str_dup(const char *text) {
  if (!text) return nullptr;
  return join(text, std::strlen(text), nullptr, 0);
}

size_t str_length(const char *text) { return text ? std::strlen(text) : 0; }

bool str_is_empty(const char *text) { return !text || !*text; }

char *str_append(char *text, const char *more) {
  if (str_is_empty(more)) return text;
  char *out = text ? join(text, std::strlen(text), more, std::strlen(more)) : str_dup(more);
  if (!out) log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, text ? 50091 : 5008, "can't alloc temp buf");
  // Freed only after the copy, so more may point into text. It is freed on failure too, so the
  // caller must drop the old pointer whatever comes back.
  Sys_x_Free(text);
  return out;
}

char *str_prepend(char *text, const char *prefix) {
  if (str_is_empty(prefix)) return text;
  if (!text) return str_dup(prefix);
  char *out = join(prefix, std::strlen(prefix), text, std::strlen(text));
  Sys_x_Free(text);
  return out;
}

char *str_vformat(const char *format, va_list args) {
  if (!format) return nullptr;
  size_t size = 1024;
  for (;;) {
    auto *out = static_cast<char *>(Sys_x_Alloc(size));
    if (!out) return nullptr;
    va_list copy;
    // vsnprintf uses up the argument list it is given, so each round formats from a fresh copy and
    // args stays intact for the retry.
    va_copy(copy, args);
    // The C formatter reports the full length, so at most one retry.
    int n = std::vsnprintf(out, size, format, copy);
    va_end(copy);
    // n leaves out the terminator: at size 1024 a result of 1023 fits, while 1024 goes round again
    // with 1025.
    if (n >= 0 && static_cast<size_t>(n) < size) return out;
    Sys_x_Free(out);
    if (n < 0) return nullptr;  // the format itself is broken
    size = static_cast<size_t>(n) + 1;
  }
}

char *str_format(const char *format, ...) {
  if (!format) return nullptr;
  va_list args;
  va_start(args, format);
  char *out = str_vformat(format, args);
  va_end(args);
  return out;
}

int str_check_no_controls(const char *text) {
  if (!text) return 0;
  // Read as unsigned, bytes from 128 up pass; as signed char they would be negative and count as
  // below 32.
  for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if ((*p < 32 && *p != '\t') || *p == 127) {
      err_set(ERR_BAD_CHARACTERS);
      return ERR_BAD_CHARACTERS;
    }
  }
  return 0;
}

bool str_is_printable_ascii(const char *text) {
  if (!text) return true;
  for (const auto *p = reinterpret_cast<const unsigned char *>(text); *p; ++p)
    if (*p < 32 || *p > 127) return false;
  return true;
}

int str_to_int_default(const char *text, int default_value) {
  if (!text) return default_value;
  errno = 0;
  // Parsing stops at the first non-digit: "12ab" gives 12 and "abc" gives 0, not default_value.
  // Where long is wider than int, "3000000000" is clamped to 2147483647.
  long v = std::strtol(text, nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}
