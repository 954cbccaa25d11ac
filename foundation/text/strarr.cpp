// String arrays: splitting texts into fields and joining arrays.
#include "foundation/text/strarr.h"

#include "foundation/text/str.h"
#include "foundation/text/strarr_private.h"

#include "foundation/sys/sys_x.h"

#include <new>
#include <vector>

StrArray strarr_from(std::vector<char *> &strings) {
  auto array = static_cast<StrArray>(Sys_x_Alloc((strings.size() + 1) * sizeof(char *)));
  if (!array) {
    for (char *s : strings) Sys_x_Free(s);
    return nullptr;
  }
  for (size_t i = 0; i < strings.size(); ++i) array[i] = strings[i];
  return array;
}

bool strarr_push(std::vector<char *> &strings, char *s) {
  try {
    strings.push_back(s);
    return true;
  } catch (const std::bad_alloc &) {
    Sys_x_Free(s);
    return false;
  }
}

StrArray strarr_split(const char *text, const char *delimiters) {
  if (!text || !delimiters) return nullptr;
  char *copy = str_dup(text);
  if (!copy) return nullptr;
  std::vector<char *> fields;
  char *save = nullptr;
  for (char *t = Sys_x_StrTok(copy, delimiters, &save); t; t = Sys_x_StrTok(nullptr, delimiters, &save)) {
    char *f = str_dup(t);
    if (!f || !strarr_push(fields, f)) {
      for (char *s : fields) Sys_x_Free(s);
      Sys_x_Free(copy);
      return nullptr;
    }
    if (!save) break;
  }
  Sys_x_Free(copy);
  return strarr_from(fields);
}

StrArray strarr_split_tabbed(const char *line) {
  StrArray array = strarr_split(line, "\t");
  for (StrArray p = array; p && *p; ++p) str_unquote_char(*p, '"');
  return array;
}

int strarr_count(const char *const *array) {
  int n = 0;
  if (array)
    while (array[n]) ++n;
  return n;
}

void strarr_free(StrArray array) {
  if (!array) return;
  for (StrArray p = array; *p; ++p) Sys_x_Free(*p);
  Sys_x_Free(array);
}

StrArray strarr_concat(StrArray first, const StrArray second) {
  int n2 = strarr_count(second);
  if (!n2) return first;
  int n1 = strarr_count(first);
  auto array = static_cast<StrArray>(Sys_x_Alloc((n1 + n2 + 1) * sizeof(char *)));
  if (!array) return nullptr;
  for (int i = 0; i < n1; ++i) array[i] = first[i];
  for (int i = 0; i < n2; ++i) array[n1 + i] = second[i];
  Sys_x_Free(first);
  return array;
}
