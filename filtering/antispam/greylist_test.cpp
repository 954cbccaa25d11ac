// The greylist with a moved clock: the block time, the automatic white list
// and its file, the cleaner's sweep and the keys it may remove.
#include "filtering/antispam/greylist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "foundation/sys/sys_x.h"
#include "foundation/sys/test_temp_dir.h"
#include "foundation/sys/clock.h"

namespace {

std::atomic<int64_t> g_now{1000000};
int64_t fake_now() { return g_now.load(); }
const ClockOps kFakeClock{fake_now};

struct GreylistFree {
  void operator()(Greylist *list) const { greylist_free(list); }
};
using GreylistPtr = std::unique_ptr<Greylist, GreylistFree>;

constexpr int kBlock = 20;

class GreylistTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    g_now = 1000000;
    clock_set_ops(&kFakeClock);
    ASSERT_EQ(greylist_whitelist_open(list.get(), path("greylist").c_str()), 0);
  }
  void TearDown() override {
    clock_set_ops(nullptr);
    TempDirTest::TearDown();
  }
  int check(const char *ip, const char *sender, const char *rcpt) {
    return greylist_check(list.get(), ip, sender, rcpt, kBlock);
  }
  GreylistPtr list{greylist_new()};
};

TEST_F(GreylistTest, RetryAfterTheBlockTimePasses) {
  // (seconds after the first attempt, expected result)
  const struct {
    int after;
    int result;
  } steps[] = {{0, 0}, {5, 0}, {20, 0}, {21, 1}};
  int64_t start = g_now;
  for (const auto &s : steps) {
    g_now = start + s.after;
    EXPECT_EQ(check("192.0.2.1", "a@out.test", "b@demo.test"), s.result) << s.after;
  }
  EXPECT_TRUE(greylist_whitelist_contains(list.get(), "192.0.2.1"));
  EXPECT_EQ(get("greylist/greylist_wl.rle"), "192.0.2.1\r\n");
  EXPECT_EQ(greylist_pending_count(list.get()), 0);
}

TEST_F(GreylistTest, KeysIgnoreCaseAndNullSenderIsEmpty) {
  EXPECT_EQ(check("192.0.2.1", "A@Out.Test", "B@demo.test"), 0);
  g_now += kBlock + 1;
  EXPECT_EQ(check("192.0.2.1", "a@out.test", "b@DEMO.test"), 1);
  EXPECT_EQ(check("192.0.2.2", nullptr, "b@demo.test"), 0);
  g_now += kBlock + 1;
  EXPECT_EQ(check("192.0.2.2", "", "b@demo.test"), 1);
  EXPECT_EQ(check(nullptr, "a@out.test", "b@demo.test"), 0);
  EXPECT_EQ(check("192.0.2.3", "a@out.test", nullptr), 0);
  EXPECT_EQ(greylist_pending_count(list.get()), 0);
}

TEST_F(GreylistTest, SweepDropsStaleAndPassedEntries) {
  EXPECT_EQ(check("192.0.2.1", "old@out.test", "b@demo.test"), 0);
  g_now += 100;
  EXPECT_EQ(check("192.0.2.2", "new@out.test", "b@demo.test"), 0);
  greylist_expire(list.get(), 100);  // old is exactly at its timeout: kept
  EXPECT_EQ(greylist_pending_count(list.get()), 2);
  g_now += 1;
  greylist_expire(list.get(), 100);
  EXPECT_EQ(greylist_pending_count(list.get()), 1);
  // The dropped triple starts over: refused as new, even after the block time.
  EXPECT_EQ(check("192.0.2.1", "old@out.test", "b@demo.test"), 0);
  EXPECT_EQ(greylist_pending_count(list.get()), 2);
}

TEST_F(GreylistTest, SweepKeepsTheNewerEntryOfAPassedKey) {
  EXPECT_EQ(check("192.0.2.1", "a@out.test", "b@demo.test"), 0);
  g_now += kBlock + 1;
  EXPECT_EQ(check("192.0.2.1", "a@out.test", "b@demo.test"), 1);
  // The same triple again (as a caller that skips the white list would):
  // a new waiting entry under the same key.
  EXPECT_EQ(check("192.0.2.1", "a@out.test", "b@demo.test"), 0);
  greylist_expire(list.get(), 3600);
  EXPECT_EQ(greylist_pending_count(list.get()), 1);
  g_now += kBlock + 1;
  EXPECT_EQ(check("192.0.2.1", "a@out.test", "b@demo.test"), 1);
}

TEST_F(GreylistTest, WhiteListFileReloadsOnceAfterAnOutsideEdit) {
  put("greylist/greylist_wl.rle", "198.51.100.1\r\n\r\n198.51.100.2\n");
  EXPECT_EQ(greylist_whitelist_reload(list.get()), 0);
  EXPECT_TRUE(greylist_whitelist_contains(list.get(), "198.51.100.2"));
  EXPECT_EQ(greylist_whitelist_reload(list.get()), 1);
  // The server's own append is not read back, and keeps the earlier lines.
  EXPECT_EQ(check("192.0.2.1", "a@out.test", "b@demo.test"), 0);
  g_now += kBlock + 1;
  EXPECT_EQ(check("192.0.2.1", "a@out.test", "b@demo.test"), 1);
  EXPECT_EQ(greylist_whitelist_reload(list.get()), 1);
  EXPECT_EQ(get("greylist/greylist_wl.rle"), "198.51.100.1\r\n\r\n198.51.100.2\n192.0.2.1\r\n");
  // An administrator removes a line.
  put("greylist/greylist_wl.rle", "192.0.2.1\r\n");
  EXPECT_EQ(greylist_whitelist_reload(list.get()), 0);
  EXPECT_FALSE(greylist_whitelist_contains(list.get(), "198.51.100.1"));
  EXPECT_TRUE(greylist_whitelist_contains(list.get(), "192.0.2.1"));
}

TEST_F(GreylistTest, CleanerStartsOnceAndStops) {
  EXPECT_EQ(greylist_clean_start(list.get()), 0);
  EXPECT_EQ(greylist_clean_start(list.get()), 0);
  int64_t begun = Sys_x_NowMs();
  greylist_clean_stop(list.get());
  EXPECT_LT(Sys_x_NowMs() - begun, 3000);
}

}  // namespace
