#include "core/cac.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

TEST(Cac, ConcurrencyLimitAndRelease) {
  CAC *c = cac_new();
  cac_init(c, 200);
  EXPECT_EQ(cac_acquire(c, "127.0.0.1", 2), 0);
  EXPECT_EQ(cac_acquire(c, "127.0.0.1", 2), 0);
  EXPECT_EQ(cac_acquire(c, "127.0.0.1", 2), 1);
  EXPECT_EQ(cac_count(c, "127.0.0.1"), 2);  // the refusal was not counted
  cac_release(c, "127.0.0.1");
  EXPECT_EQ(cac_acquire(c, "127.0.0.1", 2), 0);
  for (int i = 0; i < 5; ++i) cac_release(c, "127.0.0.1");
  EXPECT_EQ(cac_count(c, "127.0.0.1"), 0);  // never below zero
  EXPECT_EQ(cac_acquire(c, "127.0.0.1", 1), 0);
  // Texts that are not dotted quads are never counted or refused.
  for (const char *t : {"::1", "localhost", "1.2.3", ""}) {
    EXPECT_EQ(cac_acquire(c, t, 0), 0) << t;
    EXPECT_EQ(cac_count(c, t), 0) << t;
  }
  cac_free(c);
}

TEST(Cafc, PerMinuteLimitCountsRefusalsUntilReset) {
  CAFC *c = cafc_new();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(cafc_hit(c, "10.0.0.1", 10), 0) << i;
  EXPECT_EQ(cafc_hit(c, "10.0.0.1", 10), 1);
  EXPECT_EQ(cafc_hit(c, "10.0.0.1", 10), 1);
  EXPECT_EQ(cafc_hit(c, "10.0.0.2", 10), 0);
  EXPECT_EQ(cafc_hit(c, "not-an-ip", 0), 0);
  cafc_reset(c);
  EXPECT_EQ(cafc_hit(c, "10.0.0.1", 10), 0);
  cafc_free(c);
}

// A started counter's reset thread ends at its stop, at once, and a stop
// again (or of a counter never started) does nothing.
TEST(Cafc, StopEndsTheResetThreadAtOnce) {
  CAFC *c = cafc_new();
  cafc_stop(c);
  ASSERT_EQ(cafc_start(c, 200), 0);
  auto start = std::chrono::steady_clock::now();
  cafc_stop(c);
  cafc_stop(c);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  EXPECT_EQ(cafc_hit(c, "10.0.0.1", 1), 0);  // counting goes on
  ASSERT_EQ(cafc_start(c, 200), 0);
  cafc_free(c);  // stops it too
}

}  // namespace
