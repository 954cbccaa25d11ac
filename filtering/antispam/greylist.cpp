// The greylist's tables, its white-list file and its cleaner thread.
#include "filtering/antispam/greylist.h"

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/server.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/clock.h"

namespace {

// Refuses first attempts and early retries of a triple, and records client addresses that get
// through. greylist_check files a new triple in pending and points the table at it; a late enough
// retry marks it passed, adds the IP to the white list and takes the key out of the table. The
// list node stays until greylist_expire, run by the cleaner thread or called directly, removes it.
// greylist_check does not consult the white list, so a caller that wants the shortcut asks
// greylist_whitelist_contains first. One mutex per greylist covers this state.
constexpr int kWaiting = 1;
constexpr int kPassed = 2;
constexpr int kSweepSeconds = 3600;
constexpr int kLineSize = 256;

// key is the lower-cased ip@sender@recipient, while the three parts keep the caller's spelling.
// first_seen is in clock_now seconds and does not move on a retry.
struct GreylistEntry {
  std::string key;
  std::string ip;
  std::string sender;
  std::string recipient;
  int64_t first_seen;
  int state;
};

std::string lower(std::string text) {
  for (char &c : text) c = char(tolower(static_cast<unsigned char>(c)));
  return text;
}

int64_t file_time_of(const std::string &path) {
  FileStat st{};
  return Sys_x_Stat(path.c_str(), &st) == 0 ? st.write_time_ns : 0;
}

}  // namespace

struct Greylist {
  std::mutex mutex;  // guards everything below, the file appends included
  // Every entry in arrival order; the table points at the waiting ones.
  std::list<GreylistEntry> pending;
  // std::list iterators stay valid while other nodes come and go, so the table can hold them; a
  // node's own table entry has to go before the node does.
  std::unordered_map<std::string, std::list<GreylistEntry>::iterator> table;
  std::unordered_set<std::string> whitelist;
  // Empty until greylist_whitelist_open; until then additions stay in memory only.
  std::string path;
  int64_t file_time = 0;  // nanosecond write time as last read or written
  // The cleaner.
  std::condition_variable wake;
  bool stop = false;
  SysHandle thread = nullptr;
};

namespace {

// Appends ip to the white list and its file; the caller holds the mutex.
void whitelist_add(Greylist *list, const std::string &ip) {
  if (!list->whitelist.insert(lower(ip)).second || list->path.empty()) return;
  std::string line = ip + "\r\n";
  if (Sys_x_AppendFile(list->path.c_str(), line.c_str()) != 0)
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 0, "can't append %s to the greylist whitelist %s",
               ip.c_str(), list->path.c_str());
  // Our own append is no change for the reload.
  list->file_time = file_time_of(list->path);
}

int clean_thread(void *argument) {
  auto *list = static_cast<Greylist *>(argument);
  err_clear();
  log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 1110, "greplist clean thread started");
  std::unique_lock<std::mutex> lock(list->mutex);
  while (!list->stop && !server_stop_requested()) {
    // greylist_expire locks the same mutex, which is not recursive, so it has to be released
    // first.
    lock.unlock();
    greylist_expire(list, server_config()->as.greylist_timeout_time);
    lock.lock();
    // Wakes each second to see the server's stop request.
    for (int i = 0; i < kSweepSeconds && !list->stop && !server_stop_requested(); i++)
      list->wake.wait_for(lock, std::chrono::seconds(1));
  }
  lock.unlock();
  log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 1111, "greplist clean thread stopped");
  return 0;
}

}  // namespace

Greylist *greylist_new() { return new (std::nothrow) Greylist; }

void greylist_free(Greylist *list) {
  if (!list) return;
  greylist_clean_stop(list);
  delete list;
}

Greylist *greylist_global() {
  static Greylist *list = new Greylist;
  return list;
}

int greylist_whitelist_open(Greylist *list, const char *directory) {
  // The second IsDir check accepts a directory that someone else made between the first check and
  // the failed MakeDir.
  if (!Sys_x_IsDir(directory) && Sys_x_MakeDir(directory) != 0 && !Sys_x_IsDir(directory)) {
    err_set(ERR_FILE_CREATE, directory);
    return ERR_FILE_CREATE;
  }
  {
    std::lock_guard<std::mutex> lock(list->mutex);
    list->path = std::string(directory) + "/greylist_wl.rle";
    // Zero makes the reload below read the file whatever its write time.
    list->file_time = 0;
  }
  (void)greylist_whitelist_reload(list);
  return 0;
}

int greylist_whitelist_reload(Greylist *list) {
  std::string path;
  int64_t known;
  {
    std::lock_guard<std::mutex> lock(list->mutex);
    path = list->path;
    known = list->file_time;
  }
  if (path.empty()) return 1;
  if (!Sys_x_FileExists(path.c_str())) return 0;
  int64_t time = file_time_of(path);
  if (known != 0 && time == known) return 1;
  BufFile *file = Sys_x_OpenRead(path.c_str());
  if (!file) return 1;
  // Filled without the mutex, so checks are not held up by file reading. It is declared before the
  // lock, so after the swap the old entries are freed once the mutex is released.
  std::unordered_set<std::string> fresh;
  char line[kLineSize];
  while (file_read_line(file, line, sizeof line))
    if (line[0]) fresh.insert(lower(line));
  Sys_x_Close(file);
  std::lock_guard<std::mutex> lock(list->mutex);
  list->whitelist.swap(fresh);
  list->file_time = time;
  return 0;
}

bool greylist_whitelist_contains(Greylist *list, const char *ip) {
  if (!ip) return false;
  std::lock_guard<std::mutex> lock(list->mutex);
  return list->whitelist.count(lower(ip)) != 0;
}

int greylist_check(Greylist *list, const char *ip, const char *sender, const char *recipient,
                   int block_seconds) {
  if (!ip || !recipient) return 0;
  std::string key = lower(std::string(ip) + "@" + (sender ? sender : "") + "@" + recipient);
  int64_t now = clock_now();
  std::lock_guard<std::mutex> lock(list->mutex);
  auto found = list->table.find(key);
  if (found == list->table.end()) {
    list->pending.push_back({key, ip, sender ? sender : "", recipient, now, kWaiting});
    list->table.emplace(key, std::prev(list->pending.end()));
    return 0;
  }
  GreylistEntry &entry = *found->second;
  // The block time has to be exceeded, not just reached: with first_seen 1000000 and a block of
  // 20, a retry at 1000020 is refused and one at 1000021 passes.
  if (entry.first_seen + block_seconds >= now) return 0;
  entry.state = kPassed;
  whitelist_add(list, entry.ip);
  // The entry stays in the list until the cleaner frees it.
  list->table.erase(found);
  return 1;
}

void greylist_expire(Greylist *list, int timeout_seconds) {
  int64_t now = clock_now();
  std::lock_guard<std::mutex> lock(list->mutex);
  for (auto it = list->pending.begin(); it != list->pending.end();) {
    // Age matters only for waiting entries; passed ones go at the next sweep. With a timeout of
    // 100, a waiting entry is kept at 100 seconds and dropped at 101.
    if (it->state == kWaiting && it->first_seen + timeout_seconds >= now) {
      ++it;
      continue;
    }
    // A passed triple may have come back since: its key then names a newer
    // entry, which stays.
    auto found = list->table.find(it->key);
    if (found != list->table.end() && found->second == it) list->table.erase(found);
    it = list->pending.erase(it);
  }
}

// Counts the table, not the list, so passed triples awaiting the sweep are left out.
int greylist_pending_count(Greylist *list) {
  std::lock_guard<std::mutex> lock(list->mutex);
  return int(list->table.size());
}

int greylist_clean_start(Greylist *list) {
  std::lock_guard<std::mutex> lock(list->mutex);
  if (list->thread) return 0;
  list->stop = false;
  // The new thread blocks on the mutex held here until the handle is stored.
  list->thread = Sys_x_CreateThread(clean_thread, list);
  if (!list->thread) {
    err_set(ERR_BEGIN_THREAD, "greylist cleaner");
    return ERR_BEGIN_THREAD;
  }
  return 0;
}

void greylist_clean_stop(Greylist *list) {
  // The handle is taken out under the mutex so that just one caller waits on it and closes it. The
  // wait itself runs unlocked, since the cleaner needs the mutex to see stop and leave its loop.
  SysHandle thread;
  {
    std::lock_guard<std::mutex> lock(list->mutex);
    thread = list->thread;
    list->thread = nullptr;
    list->stop = true;
  }
  list->wake.notify_all();
  if (!thread) return;
  (void)Sys_x_WaitThread(thread, 5);
  Sys_x_CloseThread(thread, 0);
}
