// Thread pools: a fixed set of worker threads, each waiting on its own event
// and running the pool's job function on the argument it is handed.
//
// A hand-over never queues: when no worker is idle the caller learns it at
// once (answer 2) and refuses the work itself ("system is busy"). Workers
// leave the idle list from its front and return to its back. Pools are
// process-wide records owned by the services (zeroed before use,
// threadpool_clear), started with threadpool_init.
#pragma once

#include "foundation/sys/sys_x.h"

#include <cstdint>

// Runs one job; owns the argument (frees it).
using ThreadPoolJob = void (*)(void *argument);

struct ThreadPoolLists;
struct ThreadPoolWorker;

struct ThreadPool {
  SysHandle mutex;
  ThreadPoolLists *lists;  // all workers and idle workers
  uint8_t started;
  int count;
  ThreadPoolJob job;
};

// Default worker count when a count of 0 or less is asked for.
inline constexpr int THREADPOOL_DEFAULT_COUNT = 32;

// Answers of threadpool_dispatch.
inline constexpr int THREADPOOL_TAKEN = 0;
inline constexpr int THREADPOOL_LOCK_FAILED = 1;
inline constexpr int THREADPOOL_NO_WORKER = 2;

// Zeroes the record (static construction).
void threadpool_clear(ThreadPool *pool);
// Starts count workers (32 when count <= 0) running job. 0, or 1 when the
// pool mutex cannot be made or taken. A worker whose thread cannot start is
// kept (logged) and refuses the work it is handed.
int threadpool_init(ThreadPool *pool, int count, ThreadPoolJob job);
// Hands argument to the first idle worker: 0 taken (the job owns the
// argument), 1 the pool mutex could not be taken, 2 no worker is idle or
// the worker has no thread (the caller still owns the argument).
[[nodiscard]] int threadpool_dispatch(ThreadPool *pool, void *argument);
// Replaces the workers by count new ones (32 when count < 1); nothing unless
// started or when the count is unchanged. Jobs running on old workers finish
// first; new dispatches go to the new workers at once. 0, or 1 when the
// mutex cannot be taken.
int threadpool_resize(ThreadPool *pool, int count);
// Stops (after their jobs) and frees every worker and the mutex; nothing when
// the server stop query says the server is stopping.
void threadpool_destroy(ThreadPool *pool);
// Number of idle workers (for tests and the control server).
int threadpool_idle_count(ThreadPool *pool);
// Installs the question threadpool_destroy asks ("is the server stopping?").
void threadpool_set_stop_query(int (*stop_requested)());
