// The settable clock: a test's clock is read until the real one is restored.
#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/sys/clock.h"
#include "foundation/sys/sys_x.h"

namespace {

int64_t fixed() { return 1234; }

TEST(Clock, SetAndRestore) {
  const ClockOps test_clock{fixed}, empty{nullptr};
  for (const ClockOps *restore : {static_cast<const ClockOps *>(nullptr), &empty}) {
    clock_set_ops(&test_clock);
    EXPECT_EQ(clock_now(), 1234);
    clock_set_ops(restore);
    EXPECT_LE(std::llabs(clock_now() - Sys_x_NowMs() / 1000), 1);
  }
}

}  // namespace
