// The spool directory: the server root, registered by the core, followed
// by "spool".
#include "foundation/text/path_spool.h"

#include "foundation/sys/err.h"

#include <atomic>
#include <cstring>

namespace {

// Asks a registered callback for the root directory and appends a fixed name to it in the caller's
// buffer; the callback pointer is atomic, so it can be registered and read on different threads.
std::atomic<PathRootSource> g_root_source{nullptr};

constexpr char kSpool[] = "spool";

}  // namespace

void path_spool_set_root_source(PathRootSource source) { g_root_source.store(source); }

int path_spool_dir(char *buffer, size_t size) {
  if (!buffer || !size) return -1;
  buffer[0] = '\0';
  PathRootSource source = g_root_source.load();
  if (source) source(buffer, size);
  buffer[size - 1] = '\0';
  size_t n = std::strlen(buffer);
  if (!n) {
    err_set(ERR_MAIL_ROOT_NOT_FOUND);
    return ERR_MAIL_ROOT_NOT_FOUND;
  }
  // sizeof kSpool is 6 with its terminator: a root of 5 characters fits in 11 bytes but not in 10.
  if (n + sizeof kSpool > size) {
    buffer[0] = '\0';
    return -1;
  }
  std::memcpy(buffer + n, kSpool, sizeof kSpool);
  return 0;
}
