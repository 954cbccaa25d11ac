/*
 * Drives network control through its public calls, with rules given as XML text and a fake clock
 * that the tests move by hand. The fixture makes a fresh object for each of its tests, so counts
 * do not carry over, while the fake time is shared and only moves forward. Rule tests load
 * controls, check values and compare the answers, passing holds where slots matter. The last two
 * tests work without the fixture: one stops the sweepers of a real object, the other calls the
 * counters directly.
 */
#include "core/netctl.h"

#include "core/netctl_counter.h"
#include "foundation/sys/clock.h"

#include <gtest/gtest.h>

#include <chrono>

#include <string>

namespace {

// Not reset between tests, so they must rely on differences in time and not on absolute values.
int64_t g_fake_now = 1'000'000;
int64_t fake_clock() { return g_fake_now; }
const ClockOps kFakeClock{fake_clock};

class NetctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the object exists, so that its counters and sweepers read the fake time from the
    // start.
    clock_set_ops(&kFakeClock);
    nc = netctl_new();
    netctl_init(nc, 0);
  }
  void TearDown() override {
    // Destroyed while the fake clock is still installed, because running sweepers read the clock.
    netctl_destroy(nc);
    clock_set_ops(nullptr);
  }
  void load(const std::string &controls) {
    std::string xml = "<network_control>" + controls + "</network_control>";
    // A failed ASSERT here returns from load only; the calling test goes on with the rules it had.
    ASSERT_EQ(netctl_load_text(nc, xml.c_str(), "test.xml"), 0);
  }
  int check(const char *value, int kind, NetctlHold *hold = nullptr) {
    return netctl_check(nc, value, nullptr, kind, hold);
  }
  NetworkControl *nc = nullptr;
};

// The first use opens the window, three fill it and the fourth is refused. The upper-case address
// is refused too, as it folds to the same key.
TEST_F(NetctlTest, FrequencyOnRecipientWindowOfSixtySeconds) {
  load(R"(<control name="r3"><action type="freq">3/60</action>
          <cond type="rcpt"><include>^bob@</include></cond></control>)");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(check("bob@x.test", NETCTL_RCPT), 0) << i;
  EXPECT_EQ(check("bob@x.test", NETCTL_RCPT), NETCTL_FREQ_EXCEEDED);
  EXPECT_EQ(check("BOB@x.test", NETCTL_RCPT), NETCTL_FREQ_EXCEEDED);  // keys ignore case
  EXPECT_EQ(check("amy@x.test", NETCTL_RCPT), 0);                    // pattern does not match
  EXPECT_EQ(check("bob@x.test", NETCTL_FROM), 0);                    // other kind
  // 61 and not 60, since a use exactly 60 seconds after the start still falls into the old window.
  g_fake_now += 61;
  EXPECT_EQ(check("bob@x.test", NETCTL_RCPT), 0);
}

// Slots a and b fill the limit of 2. The later checks show that the count follows only what each
// hold really took.
TEST_F(NetctlTest, ConcurrencyOnIpAndExactRelease) {
  load(R"(<control name="c2"><action type="concurrent">2</action>
          <cond type="ip"><include>127.0.0.0/255.0.0.0</include></cond></control>)");
  NetctlHold a, b, c;
  EXPECT_EQ(check("127.0.0.9", NETCTL_IP, &a), 0);
  EXPECT_EQ(check("127.0.0.9", NETCTL_IP, &b), 0);
  EXPECT_EQ(check("127.0.0.9", NETCTL_IP, &c), NETCTL_CONCURRENCY_EXCEEDED);
  EXPECT_TRUE(c.slots.empty());
  // Releasing the refused attempt must not free a holder's slot.
  netctl_release(nc, &c);
  // The hold c was empty, so a and b still occupy both slots.
  EXPECT_EQ(check("127.0.0.9", NETCTL_IP, &c), NETCTL_CONCURRENCY_EXCEEDED);
  netctl_release(nc, &a);
  NetctlHold d;
  EXPECT_EQ(check("127.0.0.9", NETCTL_IP, &d), 0);
  // Releasing twice gives back nothing more.
  netctl_release(nc, &a);
  // The first release emptied a, so b and d keep the count at 2 and c is refused again.
  EXPECT_EQ(check("127.0.0.9", NETCTL_IP, &c), NETCTL_CONCURRENCY_EXCEEDED);
  netctl_release(nc, &b);
  netctl_release(nc, &d);
  EXPECT_EQ(check("10.1.1.1", NETCTL_IP), 0);     // outside the network
  EXPECT_EQ(check("localhost", NETCTL_IP), 0);    // not a dotted quad
}

TEST_F(NetctlTest, RejectWithExcludedNetwork) {
  load(R"(<control name="lan only"><action type="reject"/>
          <cond type="ip"><exclude>10.0.0.0/255.0.0.0</exclude></cond></control>)");
  EXPECT_EQ(check("192.168.1.1", NETCTL_IP), NETCTL_REJECTED);
  EXPECT_EQ(check("10.20.30.40", NETCTL_IP), 0);
}

TEST_F(NetctlTest, AllFirstEndsTheWalkAndDisabledRulesAreSkipped) {
  load(R"(<control name="off" enable="FALSE"><action type="reject"/><cond type="all"/></control>
          <control name="all"><action type="freq">100/60</action><cond type="all"/></control>
          <control name="never"><action type="reject"/>
            <cond type="ip"><include>1.2.3.4</include></cond></control>)");
  // The disabled rule is skipped by checks but still counted here.
  EXPECT_EQ(netctl_rule_count(nc), 3);
  EXPECT_EQ(check("1.2.3.4", NETCTL_IP), 0);  // "all" answered first, even allowing
  EXPECT_EQ(check("a@b.test", NETCTL_FROM), 0);
}

TEST_F(NetctlTest, ARefusalGivesBackSlotsTakenEarlierInTheWalk) {
  load(R"(<control name="c1"><action type="concurrent">1</action>
            <cond type="from"><include>.</include></cond></control>
          <control name="no amy"><action type="reject"/>
            <cond type="from"><include>^amy@</include></cond></control>)");
  EXPECT_EQ(check("amy@x.test", NETCTL_FROM), NETCTL_REJECTED);
  NetctlHold h;
  // Rule c1 allows one slot for each address. Had the previous check kept its slot, c1 would
  // answer 2 here before the reject rule is reached.
  EXPECT_EQ(check("amy@x.test", NETCTL_FROM, &h), NETCTL_REJECTED);
  EXPECT_EQ(check("bob@x.test", NETCTL_FROM, &h), 0);
  // Only the slot for bob is in the hold; the refused check just before added nothing to it.
  EXPECT_EQ(h.slots.size(), 1u);
  netctl_release(nc, &h);
}

TEST_F(NetctlTest, BadRuleTextsAndParseErrors) {
  struct Case {
    const char *action;
    bool limits;  // whether the rule limits at all
  } cases[] = {
      {"2/60", true}, {"/60", false}, {"2/", false}, {"abc", false}, {"", false},
  };
  for (const Case &c : cases) {
    load(std::string(R"(<control name="f"><action type="freq">)") + c.action +
         R"(</action><cond type="from"><include>.</include></cond></control>)");
    // Moves past any window left by the previous case, as all cases use the same address.
    g_fake_now += 1000;
    int refused = 0;
    // For "2/60" the first two checks pass and three are refused; the malformed texts leave
    // max_count at -1 and refuse none.
    for (int i = 0; i < 5; ++i) refused += check("x@y.test", NETCTL_FROM) != 0;
    EXPECT_EQ(refused > 0, c.limits) << c.action;
  }
  // A file that does not parse keeps the rules it had.
  EXPECT_EQ(netctl_load_text(nc, "<network_control><control>", "bad.xml"), 1);
  // The one rule is that of the last case in the loop.
  EXPECT_EQ(netctl_rule_count(nc), 1);
  // A missing file changes nothing.
  EXPECT_EQ(netctl_load(nc, "/nonexistent/netctl.xml"), 0);
  EXPECT_EQ(netctl_rule_count(nc), 1);
}

// The five sweepers that init starts end at the stop, at once; the object
// keeps checking, and destroy frees it with its counters.
TEST(NetctlCounter, StopEndsTheSweepersAtOnce) {
  NetworkControl *nc = netctl_new();
  ASSERT_EQ(netctl_init(nc, 0), 0);
  ASSERT_EQ(netctl_load_text(nc, "<network_control></network_control>", "t"), 0);
  auto start = std::chrono::steady_clock::now();
  netctl_stop(nc);
  // The second stop has nothing left to end and must return as well.
  netctl_stop(nc);
  // Sweeps are 300 s apart, so a stop that waited for the next one would miss this limit by far.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  NetctlHold hold;
  EXPECT_EQ(netctl_check(nc, "10.0.0.1", "", NETCTL_IP, &hold), NETCTL_ALLOWED);
  netctl_release(nc, &hold);
  netctl_destroy(nc);
}

TEST(NetctlCounter, SameSizeCountsOnlyRepeats) {
  clock_set_ops(&kFakeClock);
  // No sweeper is started, so entries disappear only through the explicit sweep below.
  NCF *c = ncf_new(0, false);
  EXPECT_EQ(ncf_counter_hit_samesize(c, 100, "k", 2, 60, 0, nullptr), 0);
  EXPECT_EQ(ncf_counter_hit_samesize(c, 100, "k", 2, 60, 0, nullptr), 0);
  // The count goes to 3, is put back to 2 and the use is refused; the description only changes the
  // log line.
  EXPECT_EQ(ncf_counter_hit_samesize(c, 100, "k", 2, 60, 0, "again"), 1);
  EXPECT_EQ(ncf_counter_hit_samesize(c, 200, "k", 2, 60, 0, nullptr), 0);  // new size: count 1
  EXPECT_EQ(ncf_counter_size(c), 1);
  // Window start plus 60 plus lock 0 now lies one second in the past, which is what the sweep
  // requires.
  g_fake_now += 61;
  ncf_counter_sweep(c);
  EXPECT_EQ(ncf_counter_size(c), 0);
  ncf_free(c);

  NCC *n = ncc_new(0, false);
  EXPECT_EQ(ncc_counter_acquire(n, "k", 0), 0);  // max below 1: not counted
  EXPECT_EQ(ncc_counter_count(n, "k"), 0);
  ncc_counter_release(n, "k");  // never below zero
  EXPECT_EQ(ncc_counter_acquire(n, "k", 1), 0);
  EXPECT_EQ(ncc_counter_acquire(n, "k", 1), 2);
  g_fake_now += 301;  // a count leaked for 300 s heals
  // This call finds the last success 301 s old and resets the count, yet is refused itself; the
  // following one gets the slot.
  EXPECT_EQ(ncc_counter_acquire(n, "k", 1), 2);
  EXPECT_EQ(ncc_counter_acquire(n, "k", 1), 0);
  ncc_free(n);
  clock_set_ops(nullptr);
}

}  // namespace
