// Thread pools: workers that each wait on their own manual-reset event, run
// the pool's job on the argument handed to them and put themselves back at
// the end of the idle list.
//
// Lock order: a dispatch holds the pool mutex while it takes a worker's
// mutex; a worker takes the pool mutex only after its job, holding nothing
// else, so the two are never taken the other way round. A worker marked to
// stop (state 1, set under the pool mutex by resize and destroy) ends after
// its current job instead of rejoining the idle list.
#include "foundation/sys/threadpool.h"

#include "foundation/sys/err.h"
#include "foundation/sys/log.h"

#include <atomic>
#include <deque>
#include <new>
#include <vector>

enum WorkerState : int { WORKER_RUNNING = 0, WORKER_STOPPING = 1, WORKER_STOPPED = 2 };

struct ThreadPoolWorker {
  SysHandle mutex = nullptr;
  bool thread_started = false;
  SysHandle event = nullptr;
  SysHandle thread = nullptr;
  std::atomic<bool> busy{false};
  std::atomic<int> state{WORKER_RUNNING};
  void *argument = nullptr;
  ThreadPool *pool = nullptr;
};

struct ThreadPoolLists {
  std::vector<ThreadPoolWorker *> all;
  std::deque<ThreadPoolWorker *> idle;
};

namespace {

std::atomic<int (*)()> g_stop_query{nullptr};

void pool_log(int level, int code, const char *text) {
  log_module(LOG_MOD_SYSTEM, 0, level, code, "%s", text);
}

int threadpool_worker_thread(void *argument);

void threadpool_worker_init(ThreadPoolWorker *worker) {
  worker->mutex = Sys_x_CreateMutex();
  worker->event = Sys_x_CreateEvent(1);
  if (worker->event) Sys_x_ResetEvent(worker->event);
}

int threadpool_worker_start(ThreadPoolWorker *worker) {
  worker->thread = worker->mutex && worker->event
                       ? Sys_x_CreateThread(threadpool_worker_thread, worker)
                       : nullptr;
  if (!worker->thread) {
    pool_log(LOG_ERROR, 1303, "fail to create new thread in Thread Pool");
    worker->thread_started = false;
    return 1;
  }
  worker->thread_started = true;
  return 0;
}

int threadpool_worker_assign(ThreadPoolWorker *worker, void *argument) {
  if (!worker->thread_started) return THREADPOOL_NO_WORKER;
  if (Sys_x_LockMutex(worker->mutex, -1) != 0) {
    pool_log(LOG_MESSAGE, 1300, "thread wait error");
    return THREADPOOL_LOCK_FAILED;
  }
  worker->argument = argument;
  worker->busy = true;
  Sys_x_SetEvent(worker->event);
  Sys_x_UnlockMutex(worker->mutex);
  return 0;
}

// Puts the worker back at the end of the idle list, unless it was marked to
// stop meanwhile; 1 when it must end instead (or the mutex failed).
int threadpool_return_worker(ThreadPool *pool, ThreadPoolWorker *worker) {
  if (Sys_x_LockMutex(pool->mutex, -1) != 0) return 1;
  int rc = 1;
  if (worker->state.load() == WORKER_RUNNING && pool->lists) {
    try {
      pool->lists->idle.push_back(worker);
      rc = 0;
    } catch (const std::bad_alloc &) {
      rc = 1;
    }
  }
  Sys_x_UnlockMutex(pool->mutex);
  return rc;
}

int threadpool_worker_thread(void *argument) {
  auto *worker = static_cast<ThreadPoolWorker *>(argument);
  for (;;) {
    if (Sys_x_WaitEvent(worker->event, -1) != 0) {
      pool_log(LOG_MESSAGE, 1300, "thread wait error");
      continue;
    }
    // A job handed over before a stop request still runs: its argument is
    // owned by the job now.
    Sys_x_LockMutex(worker->mutex, -1);
    bool has_job = worker->busy.load();
    void *job_argument = worker->argument;
    worker->argument = nullptr;
    Sys_x_UnlockMutex(worker->mutex);
    // Without a job the only signal is the stop request.
    if (!has_job) break;
    worker->pool->job(job_argument);
    Sys_x_ResetEvent(worker->event);
    worker->busy = false;
    if (threadpool_return_worker(worker->pool, worker) != 0) break;
  }
  // Last act: the stopper may free the record once it sees this.
  worker->state.store(WORKER_STOPPED);
  return 0;
}

// Asks the worker to stop, waits for its thread to end (after its job) and
// frees the record.
void threadpool_worker_free(ThreadPoolWorker *worker) {
  worker->state.store(WORKER_STOPPING);
  Sys_x_SetEvent(worker->event);
  if (worker->thread_started) {
    while (Sys_x_WaitThread(worker->thread, 2) != 0) {
    }
    Sys_x_CloseThread(worker->thread, 0);
  }
  Sys_x_CloseMutex(worker->mutex);
  Sys_x_CloseHandle(worker->event);
  delete worker;
}

// New lists of count started workers (kept also when a thread failed).
ThreadPoolLists *build_workers(ThreadPool *pool, int count) {
  auto *lists = new (std::nothrow) ThreadPoolLists;
  if (!lists) return nullptr;
  try {
    lists->all.reserve(count);
    for (int i = 0; i < count; ++i) {
      auto *worker = new ThreadPoolWorker;
      threadpool_worker_init(worker);
      worker->pool = pool;
      lists->all.push_back(worker);
      lists->idle.push_back(worker);
      threadpool_worker_start(worker);
    }
  } catch (const std::bad_alloc &) {
    // Keep the workers made so far; the pool is smaller but works.
  }
  return lists;
}

// Marks every worker to stop; the pool mutex is held.
void mark_stopping(ThreadPoolLists *lists) {
  for (ThreadPoolWorker *worker : lists->all) worker->state.store(WORKER_STOPPING);
}

void free_workers(ThreadPoolLists *lists) {
  if (!lists) return;
  for (ThreadPoolWorker *worker : lists->all) threadpool_worker_free(worker);
  delete lists;
}

}  // namespace

void threadpool_clear(ThreadPool *pool) {
  if (!pool) return;
  pool->mutex = nullptr;
  pool->lists = nullptr;
  pool->started = 0;
  pool->count = 0;
  pool->job = nullptr;
}

int threadpool_init(ThreadPool *pool, int count, ThreadPoolJob job) {
  if (!pool) return 1;
  pool->job = job;
  if (count <= 0) count = THREADPOOL_DEFAULT_COUNT;
  pool->mutex = Sys_x_CreateMutex();
  if (!pool->mutex || Sys_x_LockMutex(pool->mutex, -1) != 0) return 1;
  pool->lists = build_workers(pool, count);
  pool->count = pool->lists ? int(pool->lists->all.size()) : 0;
  pool->started = 1;
  Sys_x_UnlockMutex(pool->mutex);
  return 0;
}

int threadpool_dispatch(ThreadPool *pool, void *argument) {
  if (!pool || !pool->started) return THREADPOOL_NO_WORKER;
  if (Sys_x_LockMutex(pool->mutex, -1) != 0) return THREADPOOL_LOCK_FAILED;
  int rc = THREADPOOL_NO_WORKER;
  if (pool->lists && !pool->lists->idle.empty()) {
    ThreadPoolWorker *worker = pool->lists->idle.front();
    pool->lists->idle.pop_front();
    rc = threadpool_worker_assign(worker, argument);
    // A worker without a thread leaves the idle list for good; one whose
    // mutex failed goes back to the front.
    if (rc == THREADPOOL_LOCK_FAILED) pool->lists->idle.push_front(worker);
  }
  Sys_x_UnlockMutex(pool->mutex);
  return rc;
}

int threadpool_resize(ThreadPool *pool, int count) {
  if (!pool || !pool->started) return 0;
  if (count < 1) count = THREADPOOL_DEFAULT_COUNT;
  if (count == pool->count) return 0;
  if (Sys_x_LockMutex(pool->mutex, -1) != 0) return 1;
  ThreadPoolLists *fresh = build_workers(pool, count);
  ThreadPoolLists *old = nullptr;
  if (fresh) {
    old = pool->lists;
    if (old) mark_stopping(old);
    pool->lists = fresh;
    pool->count = int(fresh->all.size());
  }
  Sys_x_UnlockMutex(pool->mutex);
  free_workers(old);
  return 0;
}

void threadpool_destroy(ThreadPool *pool) {
  if (!pool) return;
  int (*stop_query)() = g_stop_query.load();
  if (stop_query && stop_query()) return;
  if (!pool->mutex) return;
  Sys_x_LockMutex(pool->mutex, -1);
  ThreadPoolLists *old = pool->lists;
  if (old) mark_stopping(old);
  pool->lists = nullptr;
  pool->started = 0;
  Sys_x_UnlockMutex(pool->mutex);
  free_workers(old);
  Sys_x_CloseMutex(pool->mutex);
  pool->mutex = nullptr;
  pool->count = 0;
}

int threadpool_idle_count(ThreadPool *pool) {
  if (!pool || !pool->started) return 0;
  if (Sys_x_LockMutex(pool->mutex, -1) != 0) return 0;
  int n = pool->lists ? int(pool->lists->idle.size()) : 0;
  Sys_x_UnlockMutex(pool->mutex);
  return n;
}

void threadpool_set_stop_query(int (*stop_requested)()) { g_stop_query.store(stop_requested); }
