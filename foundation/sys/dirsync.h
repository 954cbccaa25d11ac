// Directory syncs shared between threads that changed the same directory at
// about the same moment (group commit).
//
// A thread that renamed or created a file calls dirsync_shared(dir) after
// the change and returns once an fsync of dir that began after its change
// has ended. While one fsync of a directory runs, the threads that arrive
// wait for it to end; then one of them runs the next fsync for all of them.
// Under load one fsync thus makes many changes durable at once; alone, a
// thread pays exactly one fsync, as with Sys_x_SyncDir.
#pragma once

#include <cstdint>

// Makes the entries of directory durable, sharing the fsync with other
// threads of this process that wait for the same directory (compared as
// text). 0, or ERR_FILE_SYNC (recorded) when the fsync that covered this
// caller failed: a failed fsync is never taken as covering anybody but the
// thread that ran it.
[[nodiscard]] int dirsync_shared(const char *directory);

// dirsync_shared for a caller that nobody waits on at that moment (a
// delivery, not a client's acknowledgement): a caller that is to run the
// next fsync first waits gather_ms milliseconds (0 to 50) for others to
// join it. Same results.
[[nodiscard]] int dirsync_shared_gathered(const char *directory, int gather_ms);

// fsync calls made by dirsync_shared since the start of the process, and
// the calls of dirsync_shared (for tests and counters).
struct DirsyncStats {
  uint64_t syncs;
  uint64_t callers;
};
DirsyncStats dirsync_stats();
