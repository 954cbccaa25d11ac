// Named locks: the table `g_named_locks` of 37 buckets, each a list of held
// names and a wake-up semaphore, all guarded by one table mutex.
//
// The bucket is chosen from the lower-cased name, so that two spellings of
// one name (the comparison ignores case) always meet in one bucket and
// exclude each other. A waiter counts itself in its bucket, releases the
// table mutex and sleeps on the bucket's semaphore; a release that removes a
// record wakes every waiter of the bucket, and each retries.
#include "foundation/sys/namedlock.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <list>
#include <new>
#include <string>

namespace {

// One held name. A record exists only while the name is held: either `exclusive` is set and
// `shared` is 0, or `shared` counts at least one holder and `exclusive` is false. The release that
// ends the last hold erases the record, so a name missing from its bucket is free.
struct NamedLock {
  int shared;
  bool exclusive;
  std::string name;
};

// `waiters` counts the threads that have announced a sleep on `wake` since the last wake-up. Like
// `locks`, it may be touched only while the table mutex is held.
struct Bucket {
  SysHandle wake = nullptr;
  int waiters = 0;
  std::list<NamedLock> locks;  // newest at the front
};

// A null `mutex` means that the table is not started; taking and releasing holds both test it
// first.
struct NamedLockTable {
  SysHandle mutex = nullptr;
  Bucket buckets[NAMEDLOCK_BUCKETS];
};

NamedLockTable g_named_locks;

constexpr int SEMAPHORE_MAX = 0x7FFFFFFE;

// Maps 0 and every negative t to -1, the value that the undo step and the shutdown also pass to
// wait for the mutex without limit.
int wait_seconds(int t) { return t > 0 ? t : -1; }

// The same hash as hash_djb2 with seed 5381, taken over the lower-cased bytes: "A" and "a" both
// give 177604, and 177604 % 37 is bucket 4. The cast to unsigned char keeps bytes above 0x7F
// inside the range tolower accepts.
unsigned bucket_of(const char *name) {
  uint32_t h = 5381;
  for (const char *p = name; *p; ++p) {
    auto lower = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(lower)));
  }
  return h % NAMEDLOCK_BUCKETS;
}

// Writes only the n characters; the ending zero is the extra byte, so this relies on Sys_x_Alloc
// returning zero-filled memory.
char *copy_name(const char *name) {
  size_t n = strlen(name);
  auto *copy = static_cast<char *>(Sys_x_Alloc(n + 1));
  if (copy) memcpy(copy, name, n);
  return copy;
}

std::list<NamedLock>::iterator namedlock_find(Bucket &bucket, const char *name) {
  for (auto it = bucket.locks.begin(); it != bucket.locks.end(); ++it)
    if (strcasecmp(it->name.c_str(), name) == 0) return it;
  return bucket.locks.end();
}

// Called with the table mutex held, like the other try and release steps. Building the record may
// throw std::bad_alloc, which namedlock_acquire catches.
int namedlock_try_exclusive(Bucket &bucket, const char *name) {
  auto it = namedlock_find(bucket, name);
  if (it == bucket.locks.end()) {
    bucket.locks.push_front(NamedLock{0, true, name});
    return 0;
  }
  if (it->shared == 0 && !it->exclusive) {
    it->exclusive = true;
    return 0;
  }
  return err_fail(ERR_RESOURCE_LOCKED, name);
}

// Joins an existing shared record even when an exclusive request is already waiting, so a steady
// flow of shared holders can keep that request waiting.
int namedlock_try_shared(Bucket &bucket, const char *name) {
  auto it = namedlock_find(bucket, name);
  if (it == bucket.locks.end()) {
    bucket.locks.push_front(NamedLock{1, false, name});
    return 0;
  }
  if (!it->exclusive) {
    ++it->shared;
    return 0;
  }
  return err_fail(ERR_RESOURCE_LOCKED, name);
}

// Wakes every waiter of the bucket; the table mutex is held.
void wake_bucket(Bucket &bucket) {
  if (bucket.waiters >= 1) Sys_x_ReleaseSemaphore(bucket.wake, bucket.waiters);
  // Each counted sleeper now has its permit, so the count starts again from 0; a thread that
  // retries in vain counts itself anew. A waiter that timed out is still in the count, and its
  // unused permit merely lets a later sleeper retry early.
  bucket.waiters = 0;
}

int namedlock_release_exclusive(Bucket &bucket, const char *name) {
  auto it = namedlock_find(bucket, name);
  if (it == bucket.locks.end() || !it->exclusive)
    return err_fail(ERR_UNLOCK_NOT_LOCKED, name);
  bucket.locks.erase(it);
  wake_bucket(bucket);
  return 0;
}

int namedlock_release_shared(Bucket &bucket, const char *name) {
  auto it = namedlock_find(bucket, name);
  if (it == bucket.locks.end() || it->shared < 1)
    return err_fail(ERR_UNLOCK_NOT_LOCKED, name);
  // While other shared holds remain, nobody is woken: only exclusive requests wait for this name,
  // and they would fail again.
  if (--it->shared == 0) {
    bucket.locks.erase(it);
    wake_bucket(bucket);
  }
  return 0;
}

using TryStep = int (*)(Bucket &, const char *);
using ReleaseStep = int (*)(Bucket &, const char *);

// try_step decides between an exclusive and a shared hold; the loop around it is common to both.
// Each round gives the mutex and the semaphore a fresh limit of t, so a thread that is woken and
// loses the name again may wait longer than t in total.
char *namedlock_acquire(const char *name, int t, TryStep try_step) {
  if (!name) {
    (void)err_set(ERR_LOCK_ENTRY_NOT_FOUND);
    return nullptr;
  }
  if (!g_named_locks.mutex) {
    (void)err_set(ERR_LOCK_ENTRY_NOT_FOUND, "named locks not started");
    return nullptr;
  }
  Bucket &bucket = g_named_locks.buckets[bucket_of(name)];
  for (;;) {
    if (Sys_x_LockMutex(g_named_locks.mutex, wait_seconds(t)) != 0) return nullptr;
    int rc;
    // An exception must not leave this function while the table mutex is held, so it is turned
    // into an error code here.
    try {
      rc = try_step(bucket, name);
    } catch (const std::bad_alloc &) {
      err_set(ERR_MEMORY);
      rc = ERR_MEMORY;
    }
    if (rc == 0) {
      Sys_x_UnlockMutex(g_named_locks.mutex);
      char *handle = copy_name(name);
      if (!handle) {
        // Give the hold back rather than leave it without a handle.
        ReleaseStep undo = try_step == namedlock_try_exclusive ? namedlock_release_exclusive
                                                               : namedlock_release_shared;
        // Waits without limit, because giving up here would leave the name held with no handle to
        // end it.
        Sys_x_LockMutex(g_named_locks.mutex, -1);
        undo(bucket, name);
        Sys_x_UnlockMutex(g_named_locks.mutex);
        err_set(ERR_MEMORY);
      }
      return handle;
    }
    if (rc != ERR_RESOURCE_LOCKED) {
      Sys_x_UnlockMutex(g_named_locks.mutex);
      return nullptr;
    }
    // Counted before the mutex is released. If the holder lets go between the unlock and the wait
    // below, the permit is already in the semaphore and the wait returns at once, so the wake-up
    // is not lost.
    ++bucket.waiters;
    Sys_x_UnlockMutex(g_named_locks.mutex);
    if (Sys_x_WaitSemaphore(bucket.wake, wait_seconds(t)) != 0) return nullptr;
  }
}

// The text of the handle is what finds the record. When the table is not started or its mutex
// can't be taken, the handle is not freed and stays with the caller; after release_step it is
// freed even if that step reported an error.
int namedlock_release(char *handle, int t, ReleaseStep release_step) {
  if (!handle) return err_fail(ERR_UNLOCK_NOT_LOCKED);
  if (!g_named_locks.mutex) return err_fail(ERR_LOCK_ENTRY_NOT_FOUND);
  Bucket &bucket = g_named_locks.buckets[bucket_of(handle)];
  if (Sys_x_LockMutex(g_named_locks.mutex, wait_seconds(t)) != 0) return err_get();
  int rc = release_step(bucket, handle);
  Sys_x_UnlockMutex(g_named_locks.mutex);
  Sys_x_Free(handle);
  return rc;
}

}  // namespace

// Hashes exactly n bytes, zeros included. As the state is just h, passing the result for one piece
// as the seed for the next gives the hash of both pieces joined.
uint32_t hash_djb2(const void *bytes, size_t n, uint32_t seed) {
  uint32_t h = seed;
  const auto *p = static_cast<const signed char *>(bytes);
  for (size_t i = 0; i < n; ++i) h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(p[i]));
  return h;
}

int namedlock_init() {
  if (g_named_locks.mutex) return 0;
  SysHandle mutex = Sys_x_CreateMutex();
  if (!mutex) return err_get();
  for (int i = 0; i < NAMEDLOCK_BUCKETS; ++i) {
    Bucket &bucket = g_named_locks.buckets[i];
    bucket.wake = Sys_x_CreateSemaphore(0, SEMAPHORE_MAX);
    if (!bucket.wake) {
      // Read before the clean-up calls, which might replace the recorded error.
      int rc = err_get();
      for (int j = 0; j < i; ++j) {
        Sys_x_CloseSemaphore(g_named_locks.buckets[j].wake);
        g_named_locks.buckets[j].wake = nullptr;
      }
      Sys_x_CloseMutex(mutex);
      return rc;
    }
    bucket.waiters = 0;
    bucket.locks.clear();
  }
  // Published last, so the table counts as started only once every bucket has its semaphore.
  g_named_locks.mutex = mutex;
  return 0;
}

char *namedlock_lock(const char *name, int t) {
  return namedlock_acquire(name, t, namedlock_try_exclusive);
}

char *namedlock_lock_shared(const char *name, int t) {
  return namedlock_acquire(name, t, namedlock_try_shared);
}

int namedlock_unlock(char *handle, int t) {
  return namedlock_release(handle, t, namedlock_release_exclusive);
}

int namedlock_unlock_shared(char *handle, int t) {
  return namedlock_release(handle, t, namedlock_release_shared);
}

void namedlock_shutdown() {
  SysHandle mutex = g_named_locks.mutex;
  if (!mutex) return;
  Sys_x_LockMutex(mutex, -1);
  for (Bucket &bucket : g_named_locks.buckets) {
    bucket.locks.clear();
    Sys_x_CloseSemaphore(bucket.wake);
    bucket.wake = nullptr;
    bucket.waiters = 0;
  }
  // Cleared while the mutex is still held, and the local copy is then used to unlock and close it.
  // A second call finds null and returns.
  g_named_locks.mutex = nullptr;
  Sys_x_UnlockMutex(mutex);
  Sys_x_CloseMutex(mutex);
}
