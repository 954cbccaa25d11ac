// The ticker calls at once and at its interval, and its stop ends the
// thread at once: nothing is called after ticker_stop returns.
#include "foundation/sys/ticker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

void count(void *argument) { static_cast<std::atomic<int> *>(argument)->fetch_add(1); }

TEST(Ticker, CallsAtOnceThenStopsWithoutWaitingForTheInterval) {
  std::atomic<int> calls{0};
  auto start = std::chrono::steady_clock::now();
  Ticker *ticker = ticker_start(3600, count, &calls);
  ASSERT_NE(ticker, nullptr);
  for (int i = 0; i < 200 && calls.load() == 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls.load(), 1);
  ticker_stop(ticker);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(calls.load(), 1);
  ticker_stop(nullptr);
}

TEST(Ticker, CallsAgainAtItsInterval) {
  std::atomic<int> calls{0};
  Ticker *ticker = ticker_start(1, count, &calls);
  ASSERT_NE(ticker, nullptr);
  for (int i = 0; i < 400 && calls.load() < 2; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ticker_stop(ticker);
  EXPECT_GE(calls.load(), 2);
}

}  // namespace
