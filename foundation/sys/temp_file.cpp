// Temporary names under the process-wide temp-name mutex.
#include "foundation/sys/temp_file.h"

#include "foundation/sys/sys_x_file.h"

#include <mutex>

namespace {
// The temp-name mutex (g_tempname_mutex): the counter moves under it.
std::mutex g_tempname_mutex;
}  // namespace

char *temp_file_path(char *buffer, size_t size) {
  std::lock_guard<std::mutex> guard(g_tempname_mutex);
  return Sys_x_TempFileName(buffer, size) == 0 ? buffer : nullptr;
}
