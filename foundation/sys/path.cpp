// Path text helpers over '/'-separated paths.
#include "foundation/sys/path.h"

#include "foundation/sys/err.h"

#include <cstring>

int path_add_backslash(char *path, size_t size) {
  if (!path) return err_fail(ERR_FILE_CREATE);
  size_t len = strlen(path);
  if (len > 0 && path[len - 1] == '/') return 0;
  // Room is needed for the separator and the terminator: "ab" fits in 4 bytes but not in 3. The
  // check above comes first, so a path already ending in '/' succeeds even in a full buffer.
  if (len + 2 > size) return err_fail(ERR_FILE_CREATE, path);
  path[len] = '/';
  path[len + 1] = '\0';
  return 0;
}

void path_split(const char *path, char *directory_out, char *base_out, char *extension_out) {
  if (!path) path = "";
  const char *slash = strrchr(path, '/');
  const char *base = slash ? slash + 1 : path;
  // Searching from base keeps a dot in a directory name out of it: "/a.b/c" gives "/a.b/", "c" and
  // "". A leading dot counts, so ".rc" has an empty base name.
  const char *dot = strrchr(base, '.');
  const char *end = path + strlen(path);
  const char *base_end = dot ? dot : end;
  if (directory_out) {
    size_t n = size_t(base - path);
    memcpy(directory_out, path, n);
    directory_out[n] = '\0';
  }
  if (base_out) {
    size_t n = size_t(base_end - base);
    memcpy(base_out, base, n);
    base_out[n] = '\0';
  }
  if (extension_out) {
    size_t n = size_t(end - base_end);
    memcpy(extension_out, base_end, n);
    extension_out[n] = '\0';
  }
}

void path_base_name(const char *path, char *out) {
  if (!out) return;
  if (!path) path = "";
  const char *slash = strrchr(path, '/');
  strcpy(out, slash ? slash + 1 : path);
}
