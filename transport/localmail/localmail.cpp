// The LOCALMAIL threads: the main thread that watches the drop directory
// and the workers that claim and convert its files.
//
// The main thread lists the directory under an exclusive named lock and
// wakes every worker while files are there; a worker claims the names that
// hash to it under a shared hold of the same lock, waits 5 s and converts
// the claimed files that did not change in the meantime.
#include "transport/localmail/localmail.h"

#include "core/domain.h"
#include "core/path_root.h"
#include "core/server.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/gblock.h"
#include "foundation/sys/log.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/path_spool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

// `g_localmail_state`: bit 0 of flags is the stop bit.
struct LocalmailState {
  uint32_t flags;
  int second;
  int running;
};
constexpr uint32_t kStopBit = 1u;
constexpr int kClaimWait = 5;  // seconds between claim and conversion
constexpr int kLockWait = 10;

struct Worker {
  int index;
  SysHandle event;
};

GuardedBlock *g_state = nullptr;
std::atomic<bool> g_stop_localmail{false};
std::atomic<bool> g_table_ready{false};
std::vector<Worker> g_workers;
std::vector<SysHandle> g_threads;
SysHandle g_main_thread = nullptr;
std::string g_dir;

// Drop files committed but neither deleted nor renamed aside.
std::mutex g_converted_mutex;
std::set<std::string> g_converted;

bool converted_before(const std::string &name) {
  std::lock_guard<std::mutex> guard(g_converted_mutex);
  return g_converted.count(name) != 0;
}

bool stop_requested() {
  if (g_stop_localmail.load() || server_service_stop(SERVER_STOP_LOCALMAIL)) return true;
  auto *state = static_cast<LocalmailState *>(gblock_lock(g_state));
  if (!state) return true;
  bool stop = (state->flags & kStopBit) != 0;
  gblock_unlock(g_state);
  return stop;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string lock_name(const char *dir) { return path_root_strip(dir); }

std::string joined(const char *dir, const std::string &name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + name;
}

bool takeable(const char *name) { return *name && *name != '.'; }

// True when the directory holds a file a worker could take.
bool any_file(const char *dir) {
  char name[SYS_MAX_PATH];
  FindRecord *find = Sys_x_FindFirst(dir, name, sizeof name);
  if (!find) return false;
  bool found = false;
  do {
    if (!Sys_x_FindIsDir(find) && takeable(name) && !converted_before(name)) found = true;
  } while (!found && Sys_x_FindNext(find, name, sizeof name));
  Sys_x_FindClose(find);
  return found;
}

// The drop file is gone from the directory once its spool file is queued:
// deleted, else renamed aside, else remembered, so it is never converted
// again.
void retire(const char *dir, const std::string &name) {
  std::string path = joined(dir, name);
  if (Sys_x_DeleteFile(path.c_str()) == 0) return;
  std::string aside = joined(dir, "." + name + ".converted");
  if (Sys_x_MoveFile(path.c_str(), aside.c_str()) == 0) {
    log_module(LOG_MOD_LOCALMAIL, 0, LOG_ERROR, 405,
               "LOCALMAIL converted file \"%s\" could not be deleted, renamed to \"%s\"",
               path.c_str(), aside.c_str());
    return;
  }
  std::lock_guard<std::mutex> guard(g_converted_mutex);
  g_converted.insert(name);
  log_module(LOG_MOD_LOCALMAIL, 0, LOG_ERROR, 405,
             "LOCALMAIL converted file \"%s\" could not be deleted or renamed; it is skipped "
             "until the server restarts",
             path.c_str());
}

int main_thread(void *) {
  for (size_t i = 0; i < g_workers.size(); i++) g_workers[i] = {int(i), Sys_x_CreateEvent(0)};
  g_table_ready = true;
  std::string name = lock_name(g_dir.c_str());
  while (!stop_requested()) {
    char *hold = namedlock_lock(name.c_str(), kLockWait);
    if (!hold) {
      Sys_x_Sleep(2);
      continue;
    }
    bool found = any_file(g_dir.c_str());
    (void)namedlock_unlock(hold, kLockWait);
    if (found)
      for (Worker &w : g_workers) (void)Sys_x_SetEvent(w.event);
    Sys_x_Sleep(2);
  }
  log_module(LOG_MOD_LOCALMAIL, 0, LOG_MESSAGE, 403, "LOCALMAIL main thread exiting");
  for (Worker &w : g_workers) (void)Sys_x_SetEvent(w.event);  // wake them to see the stop
  return 0;
}

// One pass of a worker. 0 or the error.
int worker_round(int index) {
  std::vector<LocalmailClaim> claims;
  int rc = localmail_claim_files(g_dir.c_str(), index, int(g_workers.size()), &claims);
  if (rc != 0) return rc;
  for (int i = 0; i < kClaimWait && !stop_requested(); i++) Sys_x_Sleep(1);
  if (stop_requested()) return 0;
  return localmail_process_list(g_dir.c_str(), claims, index, kClaimWait) < 0 ? -1 : 0;
}

int add_running(int delta) {
  auto *state = static_cast<LocalmailState *>(gblock_lock(g_state));
  if (!state) return -1;
  state->running += delta;
  gblock_unlock(g_state);
  return 0;
}

int worker_thread(void *argument) {
  Worker *worker = static_cast<Worker *>(argument);
  if (add_running(1) != 0) {
    log_module(LOG_MOD_LOCALMAIL, 0, LOG_ERROR, 401, "%s", err_get_text());
    return -1;
  }
  log_module(LOG_MOD_LOCALMAIL, 0, LOG_MESSAGE, 402, "LOCALMAIL thread [%d] started",
             worker->index);
  while (!stop_requested()) {
    // The wait is bounded so that a stop is seen without a wake-up.
    if (Sys_x_WaitEvent(worker->event, 2) == 0 && !stop_requested())
      (void)worker_round(worker->index);
  }
  log_module(LOG_MOD_LOCALMAIL, 0, LOG_MESSAGE, 403, "LOCALMAIL thread [%d] exiting",
             worker->index);
  (void)add_running(-1);
  log_module(LOG_MOD_LOCALMAIL, 0, LOG_MESSAGE, 404, "LOCALMAIL thread [%d] stopped",
             worker->index);
  return 0;
}

}  // namespace

int localmail_dir_path(char *buffer, size_t size) {
  char spool[SYS_MAX_PATH];
  if (int rc = path_spool_dir(spool, sizeof spool)) return rc;
  std::string path = spool;
  if (!path.empty() && path.back() != '/') path += '/';
  path += "local";
  if (path.size() + 1 > size) return err_fail(ERR_FILE_CREATE, "localmail path");
  memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

int localmail_worker_of(const char *name, int workers) {
  if (workers <= 0) return 0;
  return int(hash_djb2(name, strlen(name), 5381) % unsigned(workers));
}

int localmail_claim_files(const char *dir, int index, int workers,
                          std::vector<LocalmailClaim> *claims) {
  claims->clear();
  std::string name_of_lock = lock_name(dir);
  char *hold = namedlock_lock_shared(name_of_lock.c_str(), kLockWait);
  if (!hold) return err_get() < 0 ? err_get() : err_fail(ERR_NOT_LOCKED, dir);
  char name[SYS_MAX_PATH];
  if (FindRecord *find = Sys_x_FindFirst(dir, name, sizeof name)) {
    do {
      if (Sys_x_FindIsDir(find) || !takeable(name) || converted_before(name) ||
          localmail_worker_of(name, workers) != index)
        continue;
      FileStat st{};
      if (Sys_x_Stat(joined(dir, name).c_str(), &st) != 0 || st.kind != 1) continue;
      claims->push_back({name, st.full_size, st.write_time_ns});
    } while (Sys_x_FindNext(find, name, sizeof name));
    Sys_x_FindClose(find);
  }
  (void)namedlock_unlock_shared(hold, kLockWait);
  if (claims->empty()) return err_fail(ERR_LOCAL_SPOOL_EMPTY, dir);
  return 0;
}

int localmail_process_list(const char *dir, const std::vector<LocalmailClaim> &claims, int index,
                           int min_age_s) {
  const DomainRecord *def = domain_table_default(domain_table());
  if (!def) return -1;
  std::string domain = def->name;
  int converted = 0;
  for (const LocalmailClaim &claim : claims) {
    std::string path = joined(dir, claim.name);
    FileStat st{};
    if (Sys_x_Stat(path.c_str(), &st) != 0) continue;  // taken away by its producer
    // Still being written: left for a later pass.
    if (st.full_size != claim.size || st.write_time_ns != claim.mtime_ns ||
        now_ns() - st.write_time_ns < int64_t(min_age_s) * 1000000000)
      continue;
    int rc = localmail_convert_file(path.c_str(), domain.c_str());
    if (rc != 0) {
      log_module(LOG_MOD_LOCALMAIL, 0, LOG_ERROR, 405, "LOCALMAIL [%02d] error ( \"%s\" ): %s",
                 index, path.c_str(), err_text(rc));
      continue;
    }
    retire(dir, claim.name);
    converted++;
  }
  return converted;
}

int localmail_module_start() {
  char dir[SYS_MAX_PATH];
  if (int rc = localmail_dir_path(dir, sizeof dir)) return rc;
  if (!Sys_x_IsDir(dir) && Sys_x_MakeDir(dir) != 0) return err_get();
  g_dir = dir;
  int count = std::clamp(server_config()->localmail.threads > 0 ? server_config()->localmail.threads : 16,
                         1, 256);
  g_state = gblock_new(sizeof(LocalmailState));
  if (!g_state) return ERR_MEMORY;
  g_stop_localmail = false;
  g_table_ready = false;
  g_workers.assign(size_t(count), Worker{0, nullptr});
  g_main_thread = Sys_x_CreateThread(main_thread, nullptr);
  if (!g_main_thread) return err_fail(ERR_MEMORY, "localmail thread");
  while (!g_table_ready.load()) Sys_x_SleepMs(100);
  for (Worker &w : g_workers) {
    SysHandle t = Sys_x_CreateThread(worker_thread, &w);
    if (!t) return err_fail(ERR_MEMORY, "localmail worker");
    g_threads.push_back(t);
  }
  return 0;
}

void localmail_module_stop() {
  if (auto *state = static_cast<LocalmailState *>(gblock_lock(g_state))) {
    state->flags |= kStopBit;
    gblock_unlock(g_state);
  }
  g_stop_localmail = true;
  for (Worker &w : g_workers)
    if (w.event) (void)Sys_x_SetEvent(w.event);
  std::vector<SysHandle> all = g_threads;
  if (g_main_thread) all.push_back(g_main_thread);
  bool all_ended = true;
  for (SysHandle t : all) {
    if (Sys_x_WaitThread(t, 10) != 0) all_ended = false;
    (void)Sys_x_CloseThread(t, 1);
  }
  g_threads.clear();
  g_main_thread = nullptr;
  // The events and the state block go only when no thread can still touch
  // them; a thread left running after its wait keeps them.
  if (!all_ended) return;
  for (Worker &w : g_workers)
    if (w.event) (void)Sys_x_CloseHandle(w.event);
  g_workers.clear();
  gblock_free(g_state);
  g_state = nullptr;
}
