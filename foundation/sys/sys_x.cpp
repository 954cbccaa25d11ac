// Platform layer over POSIX threads: memory, clocks, threads, mutexes, events,
// semaphores, thread-local slots, outside programs, the event log and the
// one setting.
#include "foundation/sys/sys_x.h"

#include "foundation/sys/err.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

// The tag lets Sys_x_CloseHandle tell threads, which need a join or detach, from objects it can
// simply delete.
enum class SysKind { thread, mutex, event, semaphore };

// The virtual destructor makes delete through a SysHandle run the derived clean-up. The other
// wrappers cast without looking at kind, so a handle must go only to the functions of its own
// type.
struct SysObject {
  SysKind kind;
  explicit SysObject(SysKind k) : kind(k) {}
  virtual ~SysObject() = default;
};

namespace {

// Clock state, set once by Sys_x_Init (or lazily on first use).
std::atomic<int64_t> g_start_wall_ms{0};
std::atomic<int64_t> g_start_mono_ms{0};

int64_t mono_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void clock_start() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The monotonic start is stored before the wall start because Sys_x_NowMs takes a non-zero wall
  // start as proof that both are set.
  g_start_mono_ms = mono_ms();
  g_start_wall_ms = int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Absolute CLOCK_MONOTONIC deadline seconds from now.
timespec deadline_after(int seconds) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += seconds;
  return ts;
}

// A mutex and condition pair whose timed waits run on CLOCK_MONOTONIC, the clock deadline_after
// reads. The two must stay the same, or deadlines would be measured against the wrong clock.
struct CondVar {
  pthread_mutex_t mu;
  pthread_cond_t cv;
  CondVar() {
    pthread_mutex_init(&mu, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cv, &attr);
    pthread_condattr_destroy(&attr);
  }
  ~CondVar() {
    pthread_cond_destroy(&cv);
    pthread_mutex_destroy(&mu);
  }
  // Waits under mu until pred() or the wait rule's time-out; true when pred().
  template <class Pred> bool wait(int seconds, Pred pred) {
    if (seconds == -1) {
      while (!pred()) pthread_cond_wait(&cv, &mu);
      return true;
    }
    // Negative values other than -1 become 0, which makes the wait a poll.
    timespec until = deadline_after(seconds < 0 ? 0 : seconds);
    while (!pred()) {
      // The condition is tested once more after a time-out, since it may have become true before
      // the mutex was taken again. The loop itself absorbs spurious wake-ups.
      if (pthread_cond_timedwait(&cv, &mu, &until) == ETIMEDOUT) return pred();
    }
    return true;
  }
};

// state.mu guards done, exit_code, kernel_tid and refs. The object lives until both the handle and
// the running thread have let go, in either order.
struct SysThread : SysObject {
  SysThread() : SysObject(SysKind::thread) {}
  pthread_t tid{};
  CondVar state;
  bool done = false;
  int exit_code = 0;
  pid_t kernel_tid = 0;  // set by the thread itself as it starts
  int refs = 2;          // the handle and the running thread
};

// Recursive, so the owner may lock again without blocking; each successful lock needs its own
// unlock.
struct SysMutex : SysObject {
  SysMutex() : SysObject(SysKind::mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mu, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~SysMutex() override { pthread_mutex_destroy(&mu); }
  pthread_mutex_t mu;
};

// signalled changes only under cv.mu. With manual set it stays on until reset; otherwise the first
// successful wait clears it.
struct SysEvent : SysObject {
  SysEvent() : SysObject(SysKind::event) {}
  CondVar cv;
  bool manual = false;
  bool signalled = false;
};

// Under cv.mu, count stays between 0 and maximum.
struct SysSemaphore : SysObject {
  SysSemaphore() : SysObject(SysKind::semaphore) {}
  CondVar cv;
  int count = 0;
  int maximum = 0;
};

void thread_release(SysThread *t) {
  pthread_mutex_lock(&t->state.mu);
  // The last holder is decided under the lock, but the delete comes after the unlock because it
  // destroys that very mutex.
  bool last = --t->refs == 0;
  pthread_mutex_unlock(&t->state.mu);
  if (last) delete t;
}

// Slot table: destructor per slot; SLOT_FREE marks a slot never taken.
const uintptr_t SLOT_FREE = ~uintptr_t(0);
// Each word is SLOT_FREE, 0 for a slot taken without a destructor, or a destructor's address.
// g_slot_lock guards it once it is filled.
uintptr_t g_tls_slot_table[SYS_TLS_SLOTS];
pthread_mutex_t g_slot_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_once_t g_slot_once = PTHREAD_ONCE_INIT;

void slot_table_init() {
  // Static storage starts as zeros, which would read as "taken, no destructor", so the table must
  // be filled before its first use.
  for (auto &w : g_tls_slot_table) w = SLOT_FREE;
}

// Per-thread values. The holder runs the slot destructors when a thread
// that was not started through Sys_x_CreateThread ends, so every thread's
// error state is freed.
struct ThreadSlots {
  void *values[SYS_TLS_SLOTS] = {};
  // True while the thread may hold values; it keeps the holder from running the destructors again
  // after an explicit Sys_x_ThreadLocalExit.
  bool live = false;
  ~ThreadSlots() {
    if (live) Sys_x_ThreadLocalExit();
  }
};
thread_local ThreadSlots t_slots;

// Carries the start data into the new thread. Once pthread_create succeeds it belongs to
// thread_trampoline, which frees it.
struct StartRecord {
  SysThreadFunc function;
  void *argument;
  SysThread *thread;
};

int thread_run_offset(SysThreadFunc function, void *argument) {
  // Threads of one kind start at different stack depths.
  unsigned seed = unsigned(uint32_t(Sys_x_NowMs()) * uint32_t(gettid()));
  // The masks keep 0 to 2047 and round down to a multiple of 4, so 1027 becomes 1024.
  unsigned offset = (unsigned(rand_r(&seed)) & 0x7ff) & ~3u;
  // The block lasts only as long as this frame, so function has to be called from here. The
  // volatile write keeps the allocation from being dropped as unused.
  volatile char *pad = static_cast<char *>(alloca(offset + 1));
  pad[0] = 0;
  return function(argument);
}

void *thread_trampoline(void *arg) {
  auto *rec = static_cast<StartRecord *>(arg);
  SysThread *t = rec->thread;
  pthread_mutex_lock(&t->state.mu);
  // Published before any other work, because Sys_x_SetThreadPriority may already be waiting for
  // it.
  t->kernel_tid = gettid();
  pthread_cond_broadcast(&t->state.cv);
  pthread_mutex_unlock(&t->state.mu);
  int result;
  if (Sys_x_ThreadLocalInit() != 0) {
    result = err_get();
  } else {
    result = thread_run_offset(rec->function, rec->argument);
    // Slot destructors run before done is set, so whoever sees the thread as ended knows its slot
    // values have been handled.
    Sys_x_ThreadLocalExit();
  }
  Sys_x_Free(rec);
  pthread_mutex_lock(&t->state.mu);
  // done and exit_code change in one locked section, so a reader that sees done also gets the
  // right code.
  t->done = true;
  t->exit_code = result;
  pthread_cond_broadcast(&t->state.cv);
  pthread_mutex_unlock(&t->state.mu);
  // This may delete t if the handle is already closed; nothing may touch t afterwards.
  thread_release(t);
  return nullptr;
}

}  // namespace

int Sys_x_Init() {
  clock_start();
  pthread_once(&g_slot_once, slot_table_init);
  {
    // Writes to a closed socket must fail with EPIPE, not end the process.
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
  }
  return Sys_x_ThreadLocalInit();
}

void Sys_x_Cleanup() { Sys_x_ThreadLocalExit(); }

void *Sys_x_Alloc(size_t size) {
  // A zero size still asks for one byte, so a null result always means failure.
  void *p = calloc(1, size ? size : 1);
  if (!p) err_set(ERR_MEMORY);
  return p;
}

void Sys_x_Free(void *block) { free(block); }

// The old pointer must not be used after this call, whatever the result: the block is either
// resized, possibly moved, or freed. Size 0 becomes 1 because realloc with 0 may free the block
// and return null.
void *Sys_x_Realloc(void *block, size_t size) {
  void *p = realloc(block, size ? size : 1);
  if (!p) {
    free(block);
    err_set(ERR_MEMORY);
  }
  return p;
}

void Sys_x_FreeItem(void *block) { free(block); }

int Sys_x_Snprintf(char *buffer, size_t size, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = Sys_x_Vsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

int Sys_x_Vsnprintf(char *buffer, size_t size, const char *format, va_list args) {
  // vsnprintf returns the length of the full text. With size 4, "abcd" gives 4 and so -1, with
  // "abc" left in the buffer; with size 5 it returns 4.
  int n = vsnprintf(buffer, size, format, args);
  // The server's callers treat a cut text as a failure.
  if (n >= 0 && size_t(n) >= size) return -1;
  return n;
}

void Sys_x_Sleep(int seconds) {
  if (seconds > 0) Sys_x_SleepMs(seconds * 1000);
}

void Sys_x_SleepMs(int milliseconds) {
  if (milliseconds <= 0) {
    sched_yield();
    return;
  }
  timespec ts{milliseconds / 1000, long(milliseconds % 1000) * 1000000};
  // nanosleep writes the remaining time back into ts, so a signal does not lengthen the total
  // sleep.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Adds the monotonic time elapsed to the wall time at the start: with starts of 1000000 wall and
// 5000 monotonic, a monotonic 5250 gives 1000250. Later changes of the wall clock therefore have
// no effect.
int64_t Sys_x_NowMs() {
  if (g_start_wall_ms.load() == 0) clock_start();
  return g_start_wall_ms.load() + (mono_ms() - g_start_mono_ms.load());
}

int64_t Sys_x_FileTimeToUnix(int64_t file_time) {
  // Subtracts the 1601 to 1970 offset in 100 ns units, then scales to seconds: 116444736010000000
  // gives 1.
  return (file_time - 116444736000000000LL) / 10000000LL;
}

void Sys_x_LocalTime(int64_t time, struct tm *out) {
  time_t t = time_t(time);
  localtime_r(&t, out);
}

void Sys_x_GmTime(int64_t time, struct tm *out) {
  time_t t = time_t(time);
  gmtime_r(&t, out);
}

int Sys_x_MemoryStatus(uint64_t *total_physical, uint64_t *available_physical,
                       uint64_t *total_virtual, uint64_t *available_virtual) {
  struct sysinfo si;
  uint64_t tp = 0, ap = 0, tv = 0, av = 0;
  if (sysinfo(&si) == 0) {
    // sysinfo counts in blocks of mem_unit bytes. The virtual figures are physical memory plus
    // swap. If sysinfo fails, the outputs are 0 while the return value is still 0.
    tp = uint64_t(si.totalram) * si.mem_unit;
    ap = uint64_t(si.freeram + si.bufferram) * si.mem_unit;
    tv = tp + uint64_t(si.totalswap) * si.mem_unit;
    av = ap + uint64_t(si.freeswap) * si.mem_unit;
  }
  if (total_physical) *total_physical = tp;
  if (available_physical) *available_physical = ap;
  if (total_virtual) *total_virtual = tv;
  if (available_virtual) *available_virtual = av;
  return 0;
}

SysHandle Sys_x_CreateThread(SysThreadFunc function, void *argument) {
  auto *rec = static_cast<StartRecord *>(Sys_x_Alloc(sizeof(StartRecord)));
  if (!rec) {
    err_set(ERR_BEGIN_THREAD);
    return nullptr;
  }
  auto *t = new SysThread;
  rec->function = function;
  rec->argument = argument;
  rec->thread = t;
  if (pthread_create(&t->tid, nullptr, thread_trampoline, rec) != 0) {
    Sys_x_Free(rec);
    // Deleted directly: no thread started, so thread_release would drop only one of the two
    // references and keep the object.
    delete t;
    err_set(ERR_BEGIN_THREAD);
    return nullptr;
  }
  return t;
}

SysHandle Sys_x_BeginThread(SysThreadFunc function, void *argument) {
  return Sys_x_CreateThread(function, argument);
}

int Sys_x_CloseThread(SysHandle handle, int terminate) {
  auto *t = static_cast<SysThread *>(handle);
  if (!t) return 0;
  // Cancelling a thread that holds locks or heap state is not safe here; the
  // thread is detached and ends when its function returns.
  (void)terminate;
  pthread_mutex_lock(&t->state.mu);
  // The choice between join and detach gives the thread's system resources back either way. Once
  // done is set the join is short, as only the thread's final release remains. A thread that ends
  // just after this read can still be detached.
  bool done = t->done;
  pthread_mutex_unlock(&t->state.mu);
  if (done) {
    pthread_join(t->tid, nullptr);
  } else {
    pthread_detach(t->tid);
  }
  // Comes last because the join and detach above read t->tid, and this call may delete t.
  thread_release(t);
  return 0;
}

int Sys_x_SetThreadPriority(SysHandle handle, int level) {
  auto *t = static_cast<SysThread *>(handle);
  if (level < -1 || level > 1 || !t) return err_fail(ERR_THREAD_PRIORITY);
  // Linux schedules normal threads by their nice value, which a thread's
  // kernel id names; the thread records it as its first act.
  pthread_mutex_lock(&t->state.mu);
  t->state.wait(5, [&] { return t->kernel_tid != 0 || t->done; });
  // An ended thread counts as 0, since the system may already have given its id to another thread.
  pid_t tid = t->done ? 0 : t->kernel_tid;
  pthread_mutex_unlock(&t->state.mu);
  if (tid == 0) return err_fail(ERR_THREAD_PRIORITY);
  // Indexed by level + 1: -1 gives 5, 0 gives 0 and 1 gives -5.
  static const int kNice[] = {5, 0, -5};
  if (setpriority(PRIO_PROCESS, id_t(tid), kNice[level + 1]) != 0)
    return err_fail(ERR_THREAD_PRIORITY);
  return 0;
}

int Sys_x_WaitThread(SysHandle handle, int seconds) {
  auto *t = static_cast<SysThread *>(handle);
  if (!t) return err_fail(ERR_TIMEOUT);
  pthread_mutex_lock(&t->state.mu);
  // Negative values, -1 included, become 0 here, so this wait is never unlimited. It neither joins
  // nor releases, and may be repeated until the handle is closed.
  bool ok = t->state.wait(seconds < 0 ? 0 : seconds, [&] { return t->done; });
  pthread_mutex_unlock(&t->state.mu);
  if (!ok) return err_fail(ERR_TIMEOUT);
  return 0;
}

int Sys_x_ThreadExitCode(SysHandle handle, int *code) {
  auto *t = static_cast<SysThread *>(handle);
  if (!t) return err_fail(ERR_TIMEOUT);
  pthread_mutex_lock(&t->state.mu);
  bool done = t->done;
  // *code is left alone while the thread still runs.
  if (done && code) *code = t->exit_code;
  pthread_mutex_unlock(&t->state.mu);
  return done ? 0 : (err_set(ERR_TIMEOUT), ERR_TIMEOUT);
}

SysHandle Sys_x_CreateSemaphore(int initial, int maximum) {
  if (initial < 0 || maximum <= 0 || initial > maximum) {
    err_set(ERR_CREATE_SEMAPHORE);
    return nullptr;
  }
  auto *s = new SysSemaphore;
  s->count = initial;
  s->maximum = maximum;
  return s;
}

int Sys_x_WaitSemaphore(SysHandle handle, int seconds) {
  auto *s = static_cast<SysSemaphore *>(handle);
  if (!s) return err_fail(ERR_TIMEOUT);
  pthread_mutex_lock(&s->cv.mu);
  bool ok = s->cv.wait(seconds, [&] { return s->count > 0; });
  // Taken under the same lock as the test, so two waiters cannot claim one unit.
  if (ok) --s->count;
  pthread_mutex_unlock(&s->cv.mu);
  return ok ? 0 : (err_set(ERR_TIMEOUT), ERR_TIMEOUT);
}

int Sys_x_ReleaseSemaphore(SysHandle handle, int count) {
  auto *s = static_cast<SysSemaphore *>(handle);
  if (!s || count <= 0) return err_fail(ERR_RELEASE_SEMAPHORE);
  pthread_mutex_lock(&s->cv.mu);
  // All or nothing: with count 2 and maximum 3, releasing 2 is refused and count stays 2.
  bool ok = s->count + count <= s->maximum;
  if (ok) {
    s->count += count;
    // Wakes every waiter because several units may have arrived; those that find none left go on
    // waiting.
    pthread_cond_broadcast(&s->cv.cv);
  }
  pthread_mutex_unlock(&s->cv.mu);
  return ok ? 0 : (err_set(ERR_RELEASE_SEMAPHORE), ERR_RELEASE_SEMAPHORE);
}

int Sys_x_CloseSemaphore(SysHandle handle) { return Sys_x_CloseHandle(handle); }

int Sys_x_CloseHandle(SysHandle handle) {
  if (!handle) return 0;
  if (handle->kind == SysKind::thread) return Sys_x_CloseThread(handle, 0);
  // Nobody may still be waiting on or holding the object, since its mutex and condition are
  // destroyed here.
  delete handle;
  return 0;
}

SysHandle Sys_x_CreateMutex() { return new SysMutex; }

int Sys_x_LockMutex(SysHandle handle, int seconds) {
  auto *m = static_cast<SysMutex *>(handle);
  if (!m) return 0;
  int rc;
  if (seconds == -1) {
    rc = pthread_mutex_lock(&m->mu);
  } else {
    // pthread_mutex_timedlock (realtime deadline) rather than the monotonic
    // clocklock: thread sanitizers track only the former.
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    // A negative value other than -1 adds nothing, so an unavailable mutex fails at once.
    until.tv_sec += seconds < 0 ? 0 : seconds;
    rc = pthread_mutex_timedlock(&m->mu, &until);
  }
  return rc == 0 ? 0 : (err_set(ERR_TIMEOUT), ERR_TIMEOUT);
}

int Sys_x_UnlockMutex(SysHandle handle) {
  auto *m = static_cast<SysMutex *>(handle);
  if (m) pthread_mutex_unlock(&m->mu);
  return 0;
}

int Sys_x_CloseMutex(SysHandle handle) { return Sys_x_CloseHandle(handle); }

SysHandle Sys_x_CreateEvent(int manual_reset) {
  auto *e = new SysEvent;
  e->manual = manual_reset != 0;
  return e;
}

int Sys_x_WaitEvent(SysHandle handle, int seconds) {
  auto *e = static_cast<SysEvent *>(handle);
  if (!e) return err_fail(ERR_TIMEOUT, "wait event timeout");
  pthread_mutex_lock(&e->cv.mu);
  bool ok = e->cv.wait(seconds, [&] { return e->signalled; });
  // Clearing the flag before the unlock lets one set release just one waiter of an automatic
  // event.
  if (ok && !e->manual) e->signalled = false;
  pthread_mutex_unlock(&e->cv.mu);
  return ok ? 0 : (err_set(ERR_TIMEOUT, "wait event timeout"), ERR_TIMEOUT);
}

int Sys_x_SetEvent(SysHandle handle) {
  auto *e = static_cast<SysEvent *>(handle);
  if (!e) return 0;
  pthread_mutex_lock(&e->cv.mu);
  // Sets are not counted: two in a row on an automatic event with no waiter in between release one
  // wait.
  e->signalled = true;
  if (e->manual)
    pthread_cond_broadcast(&e->cv.cv);
  else
    pthread_cond_signal(&e->cv.cv);
  pthread_mutex_unlock(&e->cv.mu);
  return 0;
}

int Sys_x_ResetEvent(SysHandle handle) {
  auto *e = static_cast<SysEvent *>(handle);
  if (!e) return 0;
  pthread_mutex_lock(&e->cv.mu);
  e->signalled = false;
  pthread_mutex_unlock(&e->cv.mu);
  return 0;
}

// Hands out the first free slot and keeps it taken for the life of the process. A null destructor
// is allowed. On failure *index is unchanged.
int Sys_x_AllocThreadSlot(int *index, SysSlotDestructor destructor) {
  pthread_once(&g_slot_once, slot_table_init);
  pthread_mutex_lock(&g_slot_lock);
  for (int i = 0; i < SYS_TLS_SLOTS; ++i) {
    if (g_tls_slot_table[i] == SLOT_FREE) {
      g_tls_slot_table[i] = reinterpret_cast<uintptr_t>(destructor);
      *index = i;
      pthread_mutex_unlock(&g_slot_lock);
      return 0;
    }
  }
  pthread_mutex_unlock(&g_slot_lock);
  return err_fail(ERR_NO_TLS_KEYS);
}

namespace {
bool slot_valid(const int *index) {
  if (!index || *index < 0 || *index >= SYS_TLS_SLOTS) return false;
  pthread_once(&g_slot_once, slot_table_init);
  pthread_mutex_lock(&g_slot_lock);
  // Reached only after the range check, which keeps the index inside the table.
  bool ok = g_tls_slot_table[*index] != SLOT_FREE;
  pthread_mutex_unlock(&g_slot_lock);
  return ok;
}
}  // namespace

int Sys_x_SetThreadSlot(const int *index, void *value) {
  if (!slot_valid(index)) return err_fail(ERR_INVALID_TLS_KEY);
  t_slots.live = true;
  // The previous value is overwritten without a destructor call, so a caller replacing a value
  // must deal with the old one itself.
  t_slots.values[*index] = value;
  return 0;
}

void *Sys_x_GetThreadSlot(const int *index) {
  // An unset slot also yields null, but only an invalid index records an error.
  if (!slot_valid(index)) {
    err_set(ERR_INVALID_TLS_KEY);
    return nullptr;
  }
  return t_slots.values[*index];
}

int Sys_x_ThreadLocalInit() {
  // A thread that already holds values keeps them: clearing would lose what
  // they point to (the error state of a thread that set errors before the
  // platform start, such as the main thread of a second start).
  if (t_slots.live) return 0;
  for (auto &v : t_slots.values) v = nullptr;
  t_slots.live = true;
  return 0;
}

void Sys_x_ThreadLocalExit() {
  pthread_once(&g_slot_once, slot_table_init);
  // Destructors are called outside the table lock: a destructor may itself
  // touch slots (the error state's does).
  SysSlotDestructor dtors[SYS_TLS_SLOTS];
  pthread_mutex_lock(&g_slot_lock);
  for (int i = 0; i < SYS_TLS_SLOTS; ++i) {
    uintptr_t w = g_tls_slot_table[i];
    dtors[i] = (w == SLOT_FREE || w == 0) ? nullptr : reinterpret_cast<SysSlotDestructor>(w);
  }
  pthread_mutex_unlock(&g_slot_lock);
  for (int i = 0; i < SYS_TLS_SLOTS; ++i) {
    void *value = t_slots.values[i];
    // Cleared before the destructor runs, so a destructor that reads its own slot finds null, not
    // the value being released. Destructors are called for null values too and must accept them.
    t_slots.values[i] = nullptr;
    if (dtors[i]) dtors[i](value);
  }
  t_slots.live = false;
}

int Sys_x_RunOnce(volatile int *flag, void (*callback)()) {
  // The exchange lets a single caller see 0. Others return at once, possibly while callback is
  // still running, so a result of 1 does not mean that it has finished.
  int old = __atomic_exchange_n(flag, 1, __ATOMIC_SEQ_CST);
  if (old == 0 && callback) callback();
  return old;
}

namespace {
// A child nobody waits for is collected when it ends, so that it does not
// stay behind as a zombie.
void reap_later(pid_t pid) {
  // pid is captured by value because the detached thread outlives this call.
  std::thread([pid] {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}
}  // namespace

int Sys_x_RunProcess(const char *application, const char *directory, const char *command,
                     const char *const *arguments, int seconds, int *exit_code) {
  if (!command && !application) return err_fail(ERR_EXEC_PROCESS);
  // argv: the command, then every argument after the first element.
  std::vector<char *> argv;
  // A local copy gives argv the writable text it needs; it must live until the spawn returns.
  std::string cmd = command ? command : application;
  argv.push_back(cmd.data());
  if (arguments && arguments[0]) {
    // Starts at the second element: command "run" with {"x", "a", "b"} gives argv "run", "a", "b".
    for (const char *const *a = arguments + 1; *a; ++a) argv.push_back(const_cast<char *>(*a));
  }
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (directory) posix_spawn_file_actions_addchdir_np(&fa, directory);
  // No inherited descriptors beyond the standard three.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  pid_t pid;
  // application selects the program, while argv[0] remains command. posix_spawnp searches PATH for
  // a name without a slash.
  const char *program = application ? application : cmd.c_str();
  int rc = posix_spawnp(&pid, program, &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return err_fail(ERR_EXEC_PROCESS, program);

  if (seconds < 1) {
    reap_later(pid);
    if (exit_code) *exit_code = -1;
    return 0;
  }
  int64_t until = mono_ms() + int64_t(seconds) * 1000;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which leaves room to check the deadline between the
    // 10 ms sleeps.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // A child ended by a signal has no exit status, so -1 is stored.
      if (exit_code) *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return 0;
    }
    if (r < 0) {
      if (exit_code) *exit_code = -1;
      return 0;
    }
    // Checked after waitpid, so a child that has already ended is reported as finished even at the
    // deadline. On a time-out *exit_code is not written.
    if (mono_ms() >= until) {
      reap_later(pid);
      return err_fail(ERR_TIMEOUT);
    }
    Sys_x_SleepMs(10);
  }
}

int64_t Sys_x_ProcessId() { return int64_t(getpid()); }

int Sys_x_Random(void *buffer, size_t n) {
  auto *bytes = static_cast<unsigned char *>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t got = getrandom(bytes + done, n - done, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // Wipes any bytes already received, so a failed call never leaves a partly random buffer.
      memset(buffer, 0, n);
      return err_fail(ERR_NETWORK, "random source");
    }
    done += size_t(got);
  }
  return 0;
}

int64_t Sys_x_RaiseFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return err_fail(ERR_NETWORK, "getrlimit");
  if (limit.rlim_cur != limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // limit changes only when the raise succeeds, so the value returned is the one in force.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? INT64_MAX : int64_t(limit.rlim_cur);
}

int Sys_x_ReportEventV(const char *format, va_list args) {
  char text[2048];
  vsnprintf(text, sizeof text, format, args);
  openlog("Corvane", LOG_PID, LOG_DAEMON);
  // The text is passed as an argument, so percent signs in it are not formatted a second time.
  syslog(LOG_ERR, "%s", text);
  closelog();
  fprintf(stderr, "Corvane: %s\n", text);
  fflush(stderr);
  return 0;
}

int Sys_x_ReportEvent(const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = Sys_x_ReportEventV(format, args);
  va_end(args);
  return rc;
}

namespace {
char *dup_text(const std::string &s) {
  char *p = static_cast<char *>(Sys_x_Alloc(s.size() + 1));
  // No terminator is copied: Sys_x_Alloc zero-fills, and the extra byte supplies it.
  if (p) memcpy(p, s.data(), s.size());
  return p;
}
}  // namespace

char *Sys_x_GetSetting(const char *name) {
  if (!name || !*name) return nullptr;
  const char *path = getenv("CORVANE_SETTINGS");
  if (!path || !*path) path = "/etc/corvane/settings";
  if (FILE *f = fopen(path, "r")) {
    char line[2300];
    size_t nlen = strlen(name);
    std::string found;
    bool have = false;
    while (fgets(line, sizeof line, f)) {
      char *p = line;
      while (*p == ' ' || *p == '\t') ++p;
      if (*p == '#') continue;
      // The '=' must follow the name directly, so looking for "PORT" does not match "PORTX=1".
      if (strncmp(p, name, nlen) == 0 && p[nlen] == '=') {
        std::string v = p + nlen + 1;
        while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
        if (v.size() > 2048) v.resize(2048);
        // The search goes on after a match, so the last matching line in the file wins.
        found = v;
        have = true;
      }
    }
    fclose(f);
    // An empty value counts as found: "NAME=" gives "" and hides an environment variable of that
    // name.
    if (have) return dup_text(found);
  }
  if (const char *v = getenv(name)) return dup_text(v);
  return nullptr;
}

// Cuts text in place, so it must be writable. For "a,,b" with "," the first call returns "a" and
// saves the position of "b"; a call with null text then returns "b", and the next returns null.
char *Sys_x_StrTok(char *text, const char *delimiters, char **save) {
  char *p = text ? text : (save ? *save : nullptr);
  if (!p || !delimiters) {
    if (save) *save = nullptr;
    return nullptr;
  }
  p += strspn(p, delimiters);
  if (!*p) {
    *save = nullptr;
    return nullptr;
  }
  char *token = p;
  p += strcspn(p, delimiters);
  if (!*p) {
    *save = nullptr;
    return token;
  }
  *p++ = '\0';
  // Skipping the delimiters here means a run of them yields no empty tokens, and trailing ones end
  // the sequence.
  p += strspn(p, delimiters);
  *save = *p ? p : nullptr;
  return token;
}
