// Command-line arguments and splitting a text at the first delimiter.
#include "foundation/text/str.h"

#include "foundation/text/strarr_private.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <cstring>
#include <vector>

namespace {

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Copies n bytes of from into out (size bytes), cut to size - 1.
void copy_cut(char *out, size_t size, const char *from, size_t n) {
  if (!out || !size) return;
  // With size 4, "abcdef" is stored as "abc" and the terminator.
  if (n > size - 1) n = size - 1;
  std::memcpy(out, from, n);
  out[n] = '\0';
}

}  // namespace

int str_next_arg(const char **cursor, char *out, size_t out_size) {
  if (!cursor || !*cursor || !out || !out_size) return -1;
  const char *p = *cursor;
  while (is_blank(*p)) ++p;
  if (!*p) {
    *cursor = p;
    return ERR_NO_MORE_TOKENS;
  }
  size_t n = 0;
  auto put = [&](char c) {
    // Bytes that do not fit are dropped here while the loops below keep advancing p, so the next
    // call starts at the next argument and not inside the cut one.
    if (n + 1 < out_size) out[n++] = c;
  };
  if (*p == '"') {
    for (++p; *p; ++p) {
      if (*p == '"') {
        // A doubled quote stores one quote and goes on; a single one closes the argument. The
        // input "a ""b""" in outer quotes yields a "b". Text directly after the closing quote
        // becomes the next argument.
        if (p[1] != '"') {
          ++p;
          break;
        }
        ++p;
      }
      put(*p);
    }
  } else {
    for (; *p && !is_blank(*p); ++p) put(*p);
  }
  out[n] = '\0';
  *cursor = p;
  return 0;
}

StrArray str_split_args(const char *line, int *count) {
  if (count) *count = 0;
  if (!line) return nullptr;
  std::vector<char *> args;
  char buffer[STR_ARG_SIZE];
  const char *cursor = line;
  // The arguments are non-null and the size is not 0, so the loop can end only with
  // ERR_NO_MORE_TOKENS.
  while (str_next_arg(&cursor, buffer, sizeof buffer) == 0) {
    char *a = str_dup(buffer);
    if (!a || !strarr_push(args, a)) {
      for (char *s : args) Sys_x_Free(s);
      return nullptr;
    }
  }
  size_t n = args.size();
  StrArray array = strarr_from(args);
  if (array && count) *count = static_cast<int>(n);
  return array;
}

int str_split_first(const char *text, const char *delimiters, char *first_out, size_t first_size,
                    char *second_out, size_t second_size) {
  if (!text) return -1;
  const char *at = nullptr;
  // The order of the set decides, not the position in text: "a=b;c" with delimiters ";=" splits at
  // the semicolon into "a=b" and "c".
  for (const char *d = delimiters; d && *d && !at; ++d) at = std::strchr(text, *d);
  if (!at) {
    copy_cut(first_out, first_size, text, std::strlen(text));
    copy_cut(second_out, second_size, "", 0);
    return 0;
  }
  copy_cut(first_out, first_size, text, static_cast<size_t>(at - text));
  copy_cut(second_out, second_size, at + 1, std::strlen(at + 1));
  return 0;
}
