// The cache cleaner: a pass over every bucket that deletes expired and
// unreadable entries (and temporary files a crash left behind), run by a
// background thread 240 s after start and then once a day.
#include "transport/dns/dns_cache.h"

#include "core/server.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "transport/dns/dns_cache_private.h"

#include <cstring>
#include <string>

namespace {

constexpr int kFirstPass = 240;
constexpr int kInterval = 86400;

// Sleeps up to seconds in one-second steps; false when the server stops.
bool nap(int seconds) {
  for (int i = 0; i < seconds; ++i) {
    if (server_stop_requested()) return false;
    Sys_x_Sleep(1);
  }
  return !server_stop_requested();
}

int clean_bucket(const std::string &dir) {
  int deleted = 0;
  char name[SYS_MAX_PATH];
  FindRecord *find = Sys_x_FindFirst(dir.c_str(), name, sizeof name);
  if (!find) return 0;
  do {
    if (!strcmp(name, ".") || !strcmp(name, "..") || Sys_x_FindIsDir(find)) continue;
    std::string path = dir + name;
    if (strchr(name, '#')) {
      // A write that never reached its rename.
      if (Sys_x_DeleteFile(path.c_str()) == 0) ++deleted;
      continue;
    }
    int rc = dns_cache_check_entry(path.c_str(), true);
    if (rc == ERR_DNS_CACHE_EXPIRED || rc == ERR_DNS_CACHE_FORMAT) ++deleted;
  } while (Sys_x_FindNext(find, name, sizeof name));
  Sys_x_FindClose(find);
  return deleted;
}

int cleaner(void *) {
  if (!nap(kFirstPass)) return 0;
  do {
    (void)dns_cache_clean();
  } while (nap(kInterval));
  return 0;
}

}  // namespace

int dns_cache_clean() {
  std::string dir = dns_cache_dir();
  int buckets = dns_cache_buckets();
  if (dir.empty()) return 0;
  log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 0, "Start to clean DNS cache");
  int deleted = 0;
  for (const char *word : {"mx", "a"})
    for (int i = 0; i < buckets; ++i)
      deleted += clean_bucket(dir + word + "/" + std::to_string(i) + "/");
  log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 0, "Success to clean DNS cache");
  return deleted;
}

int dns_cache_cleaner_start() {
  SysHandle thread = Sys_x_CreateThread(cleaner, nullptr);
  if (!thread) return err_get();
  (void)Sys_x_SetThreadPriority(thread, -1);
  (void)Sys_x_CloseThread(thread, 0);
  return 0;
}
