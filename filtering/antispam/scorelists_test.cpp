// The score lists as delivery asks them: an account's own list files are
// cached by their write time, a changed file is read again, a file that no
// longer parses keeps its rules, and a missing file is no list.
#include "filtering/antispam/scorelists.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "foundation/sys/test_temp_dir.h"
#include "transport/deliver/scorelist_ops.h"

namespace {

class AccountListTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    scorelists_install();
  }
  void TearDown() override {
    scorelist_set_ops(nullptr);
    TempDirTest::TearDown();
  }
  // Rewrites the file with a new write time.
  void rewrite(const std::string &text) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    put("whitelist.xml", text);
  }
  bool listed(const char *address) {
    const ScoreListOps &ops = scorelist_ops();
    const BlackList *list = ops.file_acquire(path("whitelist.xml").c_str(), "whitelist");
    bool hit = scorelist_match_address(list, address);
    ops.file_release(list);
    return hit;
  }
};

TEST_F(AccountListTest, CachedByWriteTime) {
  const ScoreListOps &ops = scorelist_ops();
  EXPECT_EQ(ops.file_acquire(path("whitelist.xml").c_str(), "whitelist"), nullptr);
  put("whitelist.xml", "<whitelist><address>one@x</address></whitelist>");
  EXPECT_TRUE(listed("one@x"));
  const BlackList *held = ops.file_acquire(path("whitelist.xml").c_str(), "whitelist");
  rewrite("<whitelist><address>two@x</address></whitelist>");
  EXPECT_TRUE(listed("two@x"));
  EXPECT_FALSE(listed("one@x"));
  // A list held across the reload stays whole until released.
  EXPECT_TRUE(scorelist_match_address(held, "one@x"));
  ops.file_release(held);
  rewrite("<whitelist><address>three@x");
  EXPECT_TRUE(listed("two@x")) << "a file that does not parse keeps its rules";
}

TEST_F(AccountListTest, SystemListsAnswerTheSmtpQuestions) {
  blacklist_publish(scorelist_get(SCORELIST_SYSTEM_BLACK),
                    blacklist_parse("<blacklist><ip>192.0.2.0/255.255.255.0</ip>"
                                    "<domain>^deny\\.example$</domain></blacklist>",
                                    "blacklist", nullptr));
  blacklist_publish(scorelist_get(SCORELIST_SYSTEM_WHITE),
                    blacklist_parse("<whitelist><ip>198.51.100.1</ip></whitelist>", "whitelist",
                                    nullptr));
  const struct {
    bool (*ask)(const char *);
    const char *value;
    bool expected;
  } cases[] = {
      {scorelists_ip_blacklisted, "192.0.2.77", true},
      {scorelists_ip_blacklisted, "192.0.3.1", false},
      {scorelists_ip_blacklisted, "255.255.255.255", false},
      {scorelists_ip_blacklisted, "not an ip", false},
      {scorelists_ip_whitelisted, "198.51.100.1", true},
      {scorelists_helo_blacklisted, "deny.example", true},
      {scorelists_helo_blacklisted, "mail.deny.example.org", false},
      {scorelists_helo_blacklisted, "", false},
  };
  for (const auto &c : cases) EXPECT_EQ(c.ask(c.value), c.expected) << c.value;
  blacklist_clear(scorelist_get(SCORELIST_SYSTEM_BLACK));
  blacklist_clear(scorelist_get(SCORELIST_SYSTEM_WHITE));
}

}  // namespace
