/*
 * Checks the Sys_x layer by its real effects: elapsed time, running threads, child processes,
 * entries in /proc, the environment and a temporary settings file. Functions that run as thread
 * bodies hand their findings back as exit codes, which the tests read after waiting for the thread
 * and before closing its handle. Waits on handles take seconds, where 0 polls once and -1 has no
 * limit. Thread slots and environment variables belong to the whole process, so those tests work
 * on state that outlasts a single call.
 */
#include "foundation/sys/sys_x.h"

#include "foundation/sys/err.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(SysTime, NowMsIsWallClockAndMonotonic) {
  int64_t a = Sys_x_NowMs();
  Sys_x_SleepMs(20);
  int64_t b = Sys_x_NowMs();
  // The 5 ms of slack absorbs clock rounding.
  EXPECT_GE(b - a, 15);
  EXPECT_GT(a / 1000, 1700000000);  // seconds since 1970
  // File times count 100 ns units from 1601, so this value is the Unix epoch; one day more is
  // 10,000,000 units times 86400 seconds.
  EXPECT_EQ(Sys_x_FileTimeToUnix(116444736000000000LL), 0);
  EXPECT_EQ(Sys_x_FileTimeToUnix(116444736000000000LL + 10000000LL * 86400), 86400);
  struct tm t;
  // 1970 had 365 days, so this is 1 January 1971: tm_year counts from 1900 and tm_yday from 0.
  Sys_x_GmTime(86400 * 365, &t);
  EXPECT_EQ(t.tm_year, 71);
  EXPECT_EQ(t.tm_yday, 0);
}

TEST(SysWait, TimeoutRules) {
  EXPECT_EQ(Sys_x_LockMutex(nullptr, 5), 0);  // missing mutex: at once

  SysHandle ev = Sys_x_CreateEvent(0);
  int64_t t0 = Sys_x_NowMs();
  EXPECT_EQ(Sys_x_WaitEvent(ev, 0), ERR_TIMEOUT);  // polls once
  EXPECT_LT(Sys_x_NowMs() - t0, 500);
  EXPECT_EQ(err_get(), ERR_TIMEOUT);
  Sys_x_SetEvent(ev);
  EXPECT_EQ(Sys_x_WaitEvent(ev, -1), 0);
  EXPECT_EQ(Sys_x_WaitEvent(ev, 0), ERR_TIMEOUT);  // auto-reset consumed it
  t0 = Sys_x_NowMs();
  EXPECT_EQ(Sys_x_WaitEvent(ev, 1), ERR_TIMEOUT);
  EXPECT_GE(Sys_x_NowMs() - t0, 900);
  Sys_x_CloseHandle(ev);

  SysHandle manual = Sys_x_CreateEvent(1);
  Sys_x_SetEvent(manual);
  EXPECT_EQ(Sys_x_WaitEvent(manual, 0), 0);
  EXPECT_EQ(Sys_x_WaitEvent(manual, 0), 0);  // stays signalled
  Sys_x_ResetEvent(manual);
  EXPECT_EQ(Sys_x_WaitEvent(manual, 0), ERR_TIMEOUT);
  Sys_x_CloseHandle(manual);

  // The count starts at 1 of at most 2. One wait takes it to 0, the next times out, releasing 2
  // fills it, and one more would make 3.
  SysHandle sem = Sys_x_CreateSemaphore(1, 2);
  EXPECT_EQ(Sys_x_WaitSemaphore(sem, 0), 0);
  EXPECT_EQ(Sys_x_WaitSemaphore(sem, 0), ERR_TIMEOUT);
  EXPECT_EQ(Sys_x_ReleaseSemaphore(sem, 2), 0);
  EXPECT_EQ(Sys_x_ReleaseSemaphore(sem, 1), ERR_RELEASE_SEMAPHORE);  // over maximum
  Sys_x_CloseSemaphore(sem);
}

// The counter is a plain int, so its total comes out right only if mu really keeps the threads
// apart.
struct Contend {
  SysHandle mu;
  int counter = 0;
};

// Exit code 7 tells a full run from a failed lock (1) and from the 0 the caller presets.
int contend(void *arg) {
  auto *c = static_cast<Contend *>(arg);
  for (int i = 0; i < 10000; ++i) {
    if (Sys_x_LockMutex(c->mu, -1) != 0) return 1;
    Sys_x_LockMutex(c->mu, -1);  // owners may lock again
    ++c->counter;
    Sys_x_UnlockMutex(c->mu);
    // Two locks need two unlocks; after just one, the mutex would stay owned and the other threads
    // would wait without end.
    Sys_x_UnlockMutex(c->mu);
  }
  return 7;
}

int hold_mutex(void *arg) {
  auto *c = static_cast<Contend *>(arg);
  Sys_x_LockMutex(c->mu, -1);
  Sys_x_Sleep(2);
  Sys_x_UnlockMutex(c->mu);
  return 0;
}

TEST(SysThreads, MutexExcludesAndExitCodesArrive) {
  Contend c{Sys_x_CreateMutex()};
  std::vector<SysHandle> threads;
  for (int i = 0; i < 4; ++i) threads.push_back(Sys_x_CreateThread(contend, &c));
  for (SysHandle t : threads) {
    ASSERT_EQ(Sys_x_WaitThread(t, 30), 0);
    int code = 0;
    EXPECT_EQ(Sys_x_ThreadExitCode(t, &code), 0);
    EXPECT_EQ(code, 7);
    Sys_x_CloseThread(t, 0);
  }
  EXPECT_EQ(c.counter, 40000);

  SysHandle holder = Sys_x_CreateThread(hold_mutex, &c);
  // Gives the holder time to take the mutex first. The 1 s attempt then ends at about 1.2 s,
  // inside the 2 s hold, and the 5 s attempt outlasts it.
  Sys_x_SleepMs(200);
  EXPECT_EQ(Sys_x_LockMutex(c.mu, 1), ERR_TIMEOUT);
  EXPECT_EQ(Sys_x_WaitThread(holder, 0), ERR_TIMEOUT);
  EXPECT_EQ(Sys_x_LockMutex(c.mu, 5), 0);
  Sys_x_UnlockMutex(c.mu);
  Sys_x_WaitThread(holder, 5);
  Sys_x_CloseThread(holder, 0);
  Sys_x_CloseMutex(c.mu);
}

std::atomic<int> g_destroyed{0};
// Adds the value pointed to instead of counting calls, so a total of 5 also proves that the
// destructor received the slot's own pointer.
void count_destroy(void *value) {
  if (value) g_destroyed += *static_cast<int *>(value);
}
// The index is shared by the threads, while the value stored under it belongs to one thread.
int g_slot_a = -1;

int slot_user(void *arg) {
  Sys_x_SetThreadSlot(&g_slot_a, arg);
  return Sys_x_GetThreadSlot(&g_slot_a) == arg ? 0 : 1;
}

TEST(SysSlots, DestructorsRunAtThreadEndAndLimitsHold) {
  ASSERT_EQ(Sys_x_AllocThreadSlot(&g_slot_a, count_destroy), 0);
  int five = 5;
  SysHandle t = Sys_x_CreateThread(slot_user, &five);
  ASSERT_EQ(Sys_x_WaitThread(t, 5), 0);
  int code = -1;
  Sys_x_ThreadExitCode(t, &code);
  Sys_x_CloseThread(t, 0);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_destroyed.load(), 5);
  EXPECT_EQ(Sys_x_GetThreadSlot(&g_slot_a), nullptr);  // this thread's own value

  int bad = SYS_TLS_SLOTS;
  EXPECT_EQ(Sys_x_SetThreadSlot(&bad, &five), ERR_INVALID_TLS_KEY);
  // g_slot_a already holds a slot, so fewer than SYS_TLS_SLOTS are left to take.
  int taken = 0, idx = 0, rc = 0;
  while ((rc = Sys_x_AllocThreadSlot(&idx, nullptr)) == 0) ++taken;
  EXPECT_EQ(rc, ERR_NO_TLS_KEYS);
  EXPECT_LT(taken, SYS_TLS_SLOTS);
  volatile int flag = 0;
  static int runs = 0;
  // 0 tells the caller that its function ran, 1 that the flag showed an earlier run.
  EXPECT_EQ(Sys_x_RunOnce(&flag, [] { ++runs; }), 0);
  EXPECT_EQ(Sys_x_RunOnce(&flag, [] { ++runs; }), 1);
  EXPECT_EQ(runs, 1);
}

TEST(SysStrTok, Table) {
  // Runs of delimiters count as one and those at either end give no empty token, so ";a;b;;"
  // yields just a and b.
  struct Case {
    const char *text, *delims;
    std::vector<std::string> tokens;
  } cases[] = {
      {";a;b;;", ";", {"a", "b"}},
      {"", ";", {}},
      {";;;", ";", {}},
      {"one two\tthree", " \t", {"one", "two", "three"}},
      {"solo", ",", {"solo"}},
  };
  for (const Case &c : cases) {
    // The tokenizer takes writable text, so each case works on its own copy, which must live as
    // long as its tokens are read.
    std::string buf = c.text;
    char *save = nullptr;
    std::vector<std::string> got;
    for (char *t = Sys_x_StrTok(buf.data(), c.delims, &save); t;
         t = Sys_x_StrTok(nullptr, c.delims, &save))
      got.push_back(t);
    EXPECT_EQ(got, c.tokens) << c.text;
  }
  char *save = nullptr;
  EXPECT_EQ(Sys_x_StrTok(nullptr, ";", &save), nullptr);
}

TEST(SysProcess, RunsWaitsAndTimesOut) {
  int code = 0;
  const char *args_ok[] = {"sh", "-c", "exit 3", nullptr};
  EXPECT_EQ(Sys_x_RunProcess(nullptr, nullptr, "sh", args_ok, 10, &code), 0);
  EXPECT_EQ(code, 3);
  // With a limit of 0 the call returns without waiting, so no exit status is known and code
  // changes from 3 to -1.
  EXPECT_EQ(Sys_x_RunProcess(nullptr, nullptr, "sh", args_ok, 0, &code), 0);
  EXPECT_EQ(code, -1);
  const char *args_slow[] = {"sleep", "5", nullptr};
  EXPECT_EQ(Sys_x_RunProcess(nullptr, nullptr, "sleep", args_slow, 1, &code), ERR_TIMEOUT);
  const char *none[] = {"x", nullptr};
  EXPECT_EQ(Sys_x_RunProcess(nullptr, nullptr, "/nonexistent/prog", none, 1, &code),
            ERR_EXEC_PROCESS);
}

// Children of this process that ended and were never collected.
int zombie_children() {
  int zombies = 0;
  DIR *proc = opendir("/proc");
  while (dirent *e = readdir(proc)) {
    std::string stat_path = std::string("/proc/") + e->d_name + "/stat";
    FILE *f = fopen(stat_path.c_str(), "r");
    // Entries without a stat file are passed over. The "." entry opens /proc/stat itself, which
    // has no ')' and so is not counted.
    if (!f) continue;
    char buf[512] = {};
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    char state = 0;
    int ppid = 0;
    // The command name may itself hold spaces or ')', so parsing starts after the last one: "42 (a
    // b) Z 7" gives state Z and parent 7.
    const char *p = strrchr(buf, ')');
    if (p && sscanf(p + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid() && state == 'Z')
      ++zombies;
  }
  closedir(proc);
  return zombies;
}

TEST(SysProcess, ChildrenNotWaitedForAreCollected) {
  const char *args[] = {"true", nullptr};
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Sys_x_RunProcess(nullptr, nullptr, "true", args, 0, nullptr), 0);
  const char *slow[] = {"sleep", "2", nullptr};
  EXPECT_EQ(Sys_x_RunProcess(nullptr, nullptr, "sleep", slow, 1, nullptr), ERR_TIMEOUT);
  // The call gives up after 1 s, so this wait moves the check to about 2.5 s, past the end of a 2
  // s sleep. A child still running would not show as a zombie.
  Sys_x_SleepMs(1500);
  EXPECT_EQ(zombie_children(), 0);
}

// Waits for the event so that the nice value is read after the test has changed it. On Linux,
// getpriority with 0 reads the calling thread's own value.
int priority_probe(void *arg) {
  auto *ev = static_cast<SysHandle *>(arg);
  Sys_x_WaitEvent(ev[0], 10);
  return getpriority(PRIO_PROCESS, 0);
}

TEST(SysThreads, PriorityMovesTheThreadsNiceValue) {
  SysHandle ev[1] = {Sys_x_CreateEvent(1)};
  SysHandle t = Sys_x_CreateThread(priority_probe, ev);
  ASSERT_NE(t, nullptr);
  int base = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(Sys_x_SetThreadPriority(t, -1), 0);
  // The refused priority must also leave the earlier one in force: the thread still reports 5 at
  // the end.
  EXPECT_EQ(Sys_x_SetThreadPriority(t, 2), ERR_THREAD_PRIORITY);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), base);  // the caller is not moved
  Sys_x_SetEvent(ev[0]);
  ASSERT_EQ(Sys_x_WaitThread(t, 10), 0);
  int nice_value = 0;
  ASSERT_EQ(Sys_x_ThreadExitCode(t, &nice_value), 0);
  EXPECT_EQ(nice_value, 5);
  Sys_x_CloseThread(t, 0);
  Sys_x_CloseHandle(ev[0]);
}

TEST(SysSetting, FileThenEnvironment) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/settings_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string path = std::string(dir) + "/settings";
  FILE *f = fopen(path.c_str(), "w");
  fputs("# comment\nCORVANE_ROOT=/srv/mail\nOTHER=1\n", f);
  fclose(f);
  setenv("CORVANE_SETTINGS", path.c_str(), 1);
  // This name is absent from the file, so finding it shows the fallback to the environment.
  setenv("CORVANE_ONLY_ENV", "env-value", 1);
  char *v = Sys_x_GetSetting("CORVANE_ROOT");
  EXPECT_STREQ(v, "/srv/mail");
  // The caller owns each string returned and frees it with Sys_x_Free.
  Sys_x_Free(v);
  v = Sys_x_GetSetting("CORVANE_ONLY_ENV");
  EXPECT_STREQ(v, "env-value");
  Sys_x_Free(v);
  EXPECT_EQ(Sys_x_GetSetting("CORVANE_NOT_THERE"), nullptr);
  unsetenv("CORVANE_SETTINGS");
  // The file goes first, since rmdir removes only an empty directory.
  unlink(path.c_str());
  rmdir(dir);
}

}  // namespace

TEST(SysRandom, FillsWholeBuffersThatDiffer) {
  unsigned char a[64], b[64];
  memset(a, 0, sizeof a);
  memset(b, 0, sizeof b);
  ASSERT_EQ(Sys_x_Random(a, sizeof a), 0);
  ASSERT_EQ(Sys_x_Random(b, sizeof b), 0);
  EXPECT_NE(memcmp(a, b, sizeof a), 0);
  int zero_tail = 0;  // a short fill would leave the tail zero
  // Random bytes are zero about once in 256, so sixteen zeros in a row would practically mean an
  // unfilled tail.
  for (int i = 48; i < 64; ++i) zero_tail += a[i] == 0;
  EXPECT_LT(zero_tail, 16);
}
