/*
 * Exercises the named locks through their public calls, with real threads and real time-outs, and
 * checks hash_djb2 against fixed values. The lock tests share a fixture that starts the table
 * before each test and shuts it down afterwards, so a hold left over from one test can't block the
 * next. Blocking is observed from outside: a helper thread asks for a name, the test sleeps
 * briefly and checks that the helper has not got it, then releases the hold and joins.
 */
#include "foundation/sys/namedlock.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct NamedLockTest : ::testing::Test {
  void SetUp() override { ASSERT_EQ(namedlock_init(), 0); }
  void TearDown() override { namedlock_shutdown(); }
};

// Takes name exclusively on another thread; `got` turns 1 once it holds it.
struct ExclusiveTaker {
  // 0 while the request is pending, 1 when it was granted, -1 when it failed. `handle` is written
  // before `got`, and the tests read it only after join().
  std::atomic<int> got{0};
  char *handle = nullptr;
  std::thread thread;
  ExclusiveTaker(const char *name, int t) {
    thread = std::thread([this, name, t] {
      handle = namedlock_lock(name, t);
      got = handle ? 1 : -1;
    });
  }
  // Must run before the taker is destroyed, since destroying a joinable std::thread ends the
  // process. That is why the tests use only EXPECT checks, which don't return early, between
  // creating a taker and joining it.
  void join() { thread.join(); }
};

TEST(HashDjb2, BytesAreSignedAndSeeded) {
  struct Case {
    const char *bytes;
    uint32_t seed;
    uint32_t expected;
  } cases[] = {
      {"", 5381, 5381},
      {"a", 5381, 177604},          // (5381 * 33) ^ 97
      {"\xff", 5381, 4294789722u},  // 0xFF widens to 0xFFFFFFFF
      {"a", 0, 97},
  };
  for (const Case &c : cases)
    EXPECT_EQ(hash_djb2(c.bytes, std::string(c.bytes).size(), c.seed), c.expected);
}

TEST_F(NamedLockTest, SharedHoldsCoexistAndExclusiveWaitsForBoth) {
  char *a = namedlock_lock_shared("c:/mail/a", 2);
  char *b = namedlock_lock_shared("c:/mail/a", 2);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);

  ExclusiveTaker taker("c:/mail/a", 5);
  Sys_x_SleepMs(100);
  EXPECT_EQ(taker.got.load(), 0);
  // Takes the shared count from 2 to 1; the record stays and the taker is not woken.
  EXPECT_EQ(namedlock_unlock_shared(a, 2), 0);
  Sys_x_SleepMs(100);
  EXPECT_EQ(taker.got.load(), 0);  // one shared hold is still there
  EXPECT_EQ(namedlock_unlock_shared(b, 2), 0);
  taker.join();
  ASSERT_EQ(taker.got.load(), 1);

  // While held exclusively a shared request waits and times out.
  int64_t t0 = Sys_x_NowMs();
  EXPECT_EQ(namedlock_lock_shared("c:/mail/a", 1), nullptr);
  // The limit is 1 second; 900 ms leaves room for timer granularity.
  EXPECT_GE(Sys_x_NowMs() - t0, 900);
  EXPECT_EQ(namedlock_unlock(taker.handle, 2), 0);
  char *again = namedlock_lock_shared("c:/mail/a", 1);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(namedlock_unlock_shared(again, 1), 0);
}

TEST_F(NamedLockTest, SpellingsThatDifferInCaseExcludeEachOther) {
  char *box = namedlock_lock("Box", 2);
  ASSERT_NE(box, nullptr);
  ExclusiveTaker taker("BOX", 5);
  Sys_x_SleepMs(100);
  EXPECT_EQ(taker.got.load(), 0);
  EXPECT_EQ(namedlock_unlock(box, 2), 0);
  taker.join();
  ASSERT_EQ(taker.got.load(), 1);
  EXPECT_EQ(namedlock_unlock(taker.handle, 2), 0);
}

TEST_F(NamedLockTest, UnlockOfTheWrongKindKeepsTheHold) {
  char *shared = namedlock_lock_shared("mbox", 2);
  ASSERT_NE(shared, nullptr);
  char *copy = namedlock_lock_shared("mbox", 2);  // a second hold to end later
  ASSERT_NE(copy, nullptr);
  // The record has two shared holds and no exclusive one, so the exclusive release is refused and
  // the count stays 2.
  EXPECT_EQ(namedlock_unlock(shared, 2), ERR_UNLOCK_NOT_LOCKED);  // frees the handle
  EXPECT_EQ(namedlock_lock("mbox", 1), nullptr);                   // both holds remain
  EXPECT_EQ(err_get(), ERR_TIMEOUT);
  // Brings the count from 2 to 1. The other hold has lost its handle and lasts until TearDown
  // clears the table.
  EXPECT_EQ(namedlock_unlock_shared(copy, 2), 0);

  char *exclusive = namedlock_lock("other", 2);
  ASSERT_NE(exclusive, nullptr);
  // A hand-made handle: five characters and an ending zero. It has to come from Sys_x_Alloc
  // because the release frees it with Sys_x_Free, even on this refused call.
  char *dup = static_cast<char *>(Sys_x_Alloc(6));
  memcpy(dup, "other", 5);
  EXPECT_EQ(namedlock_unlock_shared(dup, 2), ERR_UNLOCK_NOT_LOCKED);
  EXPECT_EQ(namedlock_unlock(exclusive, 2), 0);
  char *gone = static_cast<char *>(Sys_x_Alloc(6));
  memcpy(gone, "other", 5);
  EXPECT_EQ(namedlock_unlock(gone, 2), ERR_UNLOCK_NOT_LOCKED);  // no longer held
}

TEST_F(NamedLockTest, WaiterGivesUpAfterItsTimeOutAndOthersStillWork) {
  char *held = namedlock_lock("spool/1", 2);
  ASSERT_NE(held, nullptr);
  int64_t t0 = Sys_x_NowMs();
  EXPECT_EQ(namedlock_lock("spool/1", 2), nullptr);
  int64_t waited = Sys_x_NowMs() - t0;
  // The lower bound shows that the call really waited its 2 seconds; the upper one allows for a
  // slow machine.
  EXPECT_GE(waited, 1900);
  EXPECT_LT(waited, 3500);
  // The stale waiter count only causes one extra wake-up.
  EXPECT_EQ(namedlock_unlock(held, 2), 0);
  char *next = namedlock_lock("spool/1", 1);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(namedlock_unlock(next, 1), 0);
}

TEST_F(NamedLockTest, ExclusiveHoldsSerialiseThreads) {
  // Several threads increment a plain counter under the same name; any
  // overlap would lose increments. Bounded: 8 threads x 200 rounds.
  constexpr int kThreads = 8, kRounds = 200;
  int counter = 0;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Odd and even threads use different spellings, so the counter is also protected only if
      // case is ignored.
      const char *name = i % 2 ? "Users/Anna/Mailbox" : "users/anna/mailbox";
      for (int r = 0; r < kRounds; ++r) {
        char *h = namedlock_lock(name, 10);
        if (!h) {
          failures++;
          continue;
        }
        // The read and the write are separate steps, with a yield between them in rounds 0, 50,
        // 100 and 150, to give an overlap a chance to show.
        int seen = counter;
        if (r % 50 == 0) std::this_thread::yield();
        counter = seen + 1;
        if (namedlock_unlock(h, 10) != 0) failures++;
      }
    });
  for (std::thread &t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // 8 x 200 = 1600; a round whose lock failed adds nothing and would show here too.
  EXPECT_EQ(counter, kThreads * kRounds);
}

// Uses no fixture, so the table is not started. The lock call fails on the null mutex, and the
// null handle is refused before the mutex is even looked at.
TEST(NamedLockUnstarted, FailsCleanly) {
  EXPECT_EQ(namedlock_lock("x", 1), nullptr);
  EXPECT_NE(namedlock_unlock(nullptr, 1), 0);
}

}  // namespace
