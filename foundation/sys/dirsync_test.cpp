#include "foundation/sys/dirsync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sys/err.h"
#include "foundation/sys/test_temp_dir.h"

namespace {

class Dirsync : public TempDirTest {};

// Many callers at once on one directory each get the result of a sync that
// covered them: never a success borrowed from a failed one.
TEST_F(Dirsync, EveryCallerGetsTheResultOfASyncThatCoveredIt) {
  struct Case {
    std::string directory;
    int expected;
  } cases[] = {
      {dir_, 0},
      {dir_ + "missing", ERR_FILE_SYNC},
      {"", ERR_FILE_SYNC},
  };
  constexpr int kCallers = 16;
  for (const Case &c : cases) {
    DirsyncStats before = dirsync_stats();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; i++) {
      threads.emplace_back([&, i] {
        put("f" + std::to_string(i), "x");
        if (dirsync_shared(c.directory.c_str()) != c.expected) wrong++;
      });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << c.directory;
    DirsyncStats after = dirsync_stats();
    EXPECT_EQ(after.callers - before.callers, uint64_t(kCallers)) << c.directory;
    EXPECT_LE(after.syncs - before.syncs, uint64_t(kCallers)) << c.directory;
  }
}

// Alone, a caller pays exactly one fsync, and a later caller never rides on
// an earlier, finished one.
TEST_F(Dirsync, SequentialCallersEachSyncOnce) {
  for (int i = 0; i < 3; i++) {
    DirsyncStats before = dirsync_stats();
    put("g" + std::to_string(i), "x");
    ASSERT_EQ(dirsync_shared(dir_.c_str()), 0);
    EXPECT_EQ(dirsync_stats().syncs - before.syncs, 1u);
  }
}

// Callers that arrive while the leader gathers share its fsync; a failed
// gathered sync still fails every caller.
TEST_F(Dirsync, GatheredCallersShareTheSync) {
  struct Case {
    std::string directory;
    int expected;
    bool shared;  // fewer fsyncs than callers
  } cases[] = {
      {dir_, 0, true},
      {dir_ + "missing", ERR_FILE_SYNC, false},
  };
  constexpr int kCallers = 8;
  for (const Case &c : cases) {
    DirsyncStats before = dirsync_stats();
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCallers; i++) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        if (dirsync_shared_gathered(c.directory.c_str(), 30) != c.expected) wrong++;
      });
    }
    go = true;
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0) << c.directory;
    uint64_t syncs = dirsync_stats().syncs - before.syncs;
    if (c.shared)
      EXPECT_LT(syncs, uint64_t(kCallers)) << c.directory;
    else
      EXPECT_EQ(syncs, uint64_t(kCallers)) << c.directory;
  }
}

}  // namespace
