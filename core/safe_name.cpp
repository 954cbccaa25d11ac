// The safe-name check of names from outside.
#include "core/safe_name.h"

#include <cstring>

// Tests the name as a whole first, then scans its bytes.
bool safe_name_ok(const char *name) {
  if (!name || !*name) return false;
  size_t length = strlen(name);
  if (length > SAFE_NAME_MAX) return false;
  if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  // Where char is signed, bytes from 0x80 up would compare below 0x20 and refuse UTF-8 names.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F || *p == '/' || *p == '\\') return false;
  }
  return true;
}
