/*
 * Drives the generator with a settable clock, so that exact numbers can be expected. Each test
 * starts from base 1'800'000'000 and counter 0. Two tests use up the counter range and then draw
 * again, one after a long and one after a short step of the clock; the last draws from several
 * threads at once.
 */
#include "foundation/sys/unique_id.h"

#include "foundation/sys/sys_x.h"
#include "foundation/sys/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace {

std::atomic<int64_t> g_fake_now{1'800'000'000};
int64_t fake_clock() { return g_fake_now.load(); }
const ClockOps kFakeClock{fake_clock};

struct UniqueIdTest : ::testing::Test {
  void SetUp() override {
    clock_set_ops(&kFakeClock);
    // Must come before unique_id_init, which reads the clock for the base; an earlier test may
    // have moved it.
    g_fake_now = 1'800'000'000;
    unique_id_init();
  }
  void TearDown() override {
    clock_set_ops(nullptr);
    unique_id_init();
  }
};

TEST_F(UniqueIdTest, SequenceFromTheBase) {
  const uint64_t base = uint64_t(1'800'000'000) * 128;
  EXPECT_EQ(unique_id_next(), base + 1);
  EXPECT_EQ(unique_id_next(), base + 2);
  uint64_t n = 0;
  unique_id_new(&n);
  EXPECT_EQ(n, base + 3);
}

TEST_F(UniqueIdTest, RenewsTheBaseAfterTheLastCounterValue) {
  // These 9999900 calls leave one counter value, which the next draw takes.
  for (uint32_t i = 1; i < UNIQUE_COUNTER_MAX; ++i) unique_counter_next();
  const uint64_t last = unique_id_next();
  EXPECT_EQ(last, uint64_t(1'800'000'000) * 128 + UNIQUE_COUNTER_MAX);

  // A day later the next number is the current time * 128.
  g_fake_now = 1'800'000'000 + 86400;
  EXPECT_EQ(unique_id_next(), uint64_t(1'800'000'000 + 86400) * 128);
  EXPECT_EQ(unique_id_next(), uint64_t(1'800'000'000 + 86400) * 128 + 1);
}

TEST_F(UniqueIdTest, QuickRenewalNeverRepeatsANumber) {
  for (uint32_t i = 1; i < UNIQUE_COUNTER_MAX; ++i) unique_counter_next();
  const uint64_t last = unique_id_next();
  g_fake_now = 1'800'000'000 + 10;  // the range ran out in 10 seconds
  // The clock is only 10 s on, so the base moves by 78125 instead: 78125 * 128 = 10000000, which
  // is 99 above the last counter value, 9999901.
  const uint64_t next = unique_id_next();
  EXPECT_GT(next, last);
  EXPECT_EQ(next % 128, 0u);
}

TEST_F(UniqueIdTest, UniqueAndRisingAcrossThreads) {
  constexpr int kThreads = 8, kEach = 20000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      drawn[i].reserve(kEach);
      for (int k = 0; k < kEach; ++k) drawn[i].push_back(unique_id_next());
    });
  for (std::thread &t : threads) t.join();
  std::vector<uint64_t> all;
  for (const auto &list : drawn) {
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
    // is_sorted accepts equal neighbours, so this check is what makes the order strictly rising.
    EXPECT_EQ(std::adjacent_find(list.begin(), list.end()), list.end());
    all.insert(all.end(), list.begin(), list.end());
  }
  // Sorting puts equal numbers drawn by different threads side by side, where adjacent_find sees
  // them.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_EQ(all.size(), size_t(kThreads) * kEach);
}

}  // namespace
