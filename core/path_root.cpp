// The server root for the rest of the server.
#include "core/path_root.h"

#include "core/server.h"
#include "foundation/text/str.h"

#include <cstring>

// Copies, strips or exports the root text that server_root_dir returns, which is empty until
// set-up fills it.
std::string path_root_get() { return server_root_dir(); }

const char *path_root_strip(const char *path) {
  if (!path) return nullptr;
  const char *root = server_root_dir();
  size_t length = strlen(root);
  // With root /srv/, the path /SRV/conf/a.xml gives conf/a.xml.
  if (length && str_ncompare_nocase(path, root, length) == 0) return path + length;
  return path;
}

void path_root_source(char *buffer, size_t size) {
  if (!buffer || size == 0) return;
  const char *root = server_root_dir();
  size_t length = strlen(root);
  // One byte is kept for the terminator: size 4 cuts /srv/ to /sr.
  if (length >= size) length = size - 1;
  memcpy(buffer, root, length);
  buffer[length] = '\0';
}
