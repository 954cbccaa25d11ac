// Group commit of directory syncs.
//
// Each directory with callers in flight has an entry: `requested` counts the
// tickets handed out (one per caller, taken after the caller's change),
// `synced` the highest ticket known durable. A caller that finds no fsync
// running becomes the leader: it notes the newest ticket, runs the fsync
// without the mutex and, on success, raises `synced` to the noted ticket,
// since every change behind those tickets was made before the fsync began.
// A failure raises nothing, so every waiter goes on to an fsync of its own
// (each caller leads at most once, so a failing disk ends every caller with
// the error). An entry is dropped when its last caller leaves.
#include "foundation/sys/dirsync.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x_file.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

struct Entry {
  uint64_t requested = 0;
  uint64_t synced = 0;
  bool running = false;
  int users = 0;
  std::condition_variable done;
};

std::mutex g_mutex;
std::map<std::string, std::unique_ptr<Entry>> g_entries;
std::atomic<uint64_t> g_syncs{0};
std::atomic<uint64_t> g_callers{0};

}  // namespace

int dirsync_shared(const char *directory) { return dirsync_shared_gathered(directory, 0); }

int dirsync_shared_gathered(const char *directory, int gather_ms) {
  gather_ms = gather_ms < 0 ? 0 : gather_ms > 50 ? 50 : gather_ms;
  g_callers.fetch_add(1, std::memory_order_relaxed);
  if (!directory || !*directory) return err_fail(ERR_FILE_SYNC, "directory");
  std::unique_lock<std::mutex> hold(g_mutex);
  std::unique_ptr<Entry> &slot = g_entries[directory];
  if (!slot) slot = std::make_unique<Entry>();
  Entry *entry = slot.get();
  entry->users++;
  uint64_t ticket = ++entry->requested;
  int rc = 0;
  for (;;) {
    if (entry->synced >= ticket) break;
    if (!entry->running) {
      entry->running = true;
      if (gather_ms > 0) {
        // Others that change the directory meanwhile wait for this sync.
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(gather_ms));
        hold.lock();
      }
      uint64_t covered = entry->requested;
      hold.unlock();
      g_syncs.fetch_add(1, std::memory_order_relaxed);
      rc = Sys_x_SyncDir(directory);
      hold.lock();
      entry->running = false;
      if (rc == 0 && covered > entry->synced) entry->synced = covered;
      entry->done.notify_all();
      break;
    }
    entry->done.wait(hold);
  }
  if (--entry->users == 0) g_entries.erase(directory);
  return rc;
}

DirsyncStats dirsync_stats() {
  return DirsyncStats{g_syncs.load(std::memory_order_relaxed),
                      g_callers.load(std::memory_order_relaxed)};
}
