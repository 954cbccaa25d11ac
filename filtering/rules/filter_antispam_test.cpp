// The anti-spam engine's rule lists: which spam rules count and how they are
// described, which white-list rule passes a message, what a reload keeps,
// and the theme words' patterns.
#include "filtering/rules/filter_antispam.h"

#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_test_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

const char *kMessage =
    "h;198.51.100.7;out.test;127.0.0.1;date;smtp\r\n"
    "d.test\r\nS1\r\n"
    "MAIL FROM:<alice@out.test>\r\n"
    "RCPT TO:<bob@d.test>\r\n"
    "<<MAIL-DATA>>\r\n"
    "From: alice@out.test\r\n"
    "To: bob@d.test\r\n"
    "Subject: cheap blue pills\r\n"
    "\r\n"
    "replica watches for sale\r\n";

using Msg = std::unique_ptr<SpoolMessage, void (*)(SpoolMessage *)>;

std::string rule(const char *attributes, const char *type, const char *value) {
  return std::string("<filter ") + attributes + "><cond type=\"" + type + "\"><include>" + value +
         "</include></cond></filter>";
}

std::string rules(const std::string &filters) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><filterlist>" + filters + "</filterlist>";
}

struct FilterAntispamTest : ::testing::Test {
  SpoolTestDir dir;
  Msg message{nullptr, spoolmsg_free};
  void SetUp() override {
    std::string path = dir.write("m", kMessage);
    message.reset(spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0));
    ASSERT_NE(message, nullptr);
  }
  void TearDown() override { filter_antispam_clear(); }
  bool load(FilterAntispamList list, const std::string &text) {
    return filter_antispam_load(list, dir.write("rules.xml", text).c_str());
  }
  float spam(std::string *detail) {
    detail->clear();
    return filter_antispam_spam_score(message.get(), detail);
  }
};

TEST_F(FilterAntispamTest, SpamRulesThatCount) {
  ASSERT_TRUE(load(FILTER_ANTISPAM_SPAM,
                   rules(rule("name=\"one\" score=\"2\"", "subject", "pills") +
                         rule("name=\"off\" score=\"4\" enable=\"false\"", "subject", "pills") +
                         rule("name=\"zero\" score=\"0\"", "subject", "pills") +
                         rule("name=\"miss\" score=\"8\"", "subject", "dinner") +
                         rule("name=\"two\" score=\"1.5\"", "content", "replica") +
                         rule("score=\"-0.5\"", "subject", "cheap"))));
  std::string detail;
  EXPECT_FLOAT_EQ(spam(&detail), 3.0f);
  // Names as UTF-8 encoded words; a rule without a name keeps an empty one.
  EXPECT_EQ(detail, ";=?UTF-8?B?b25l?=;2.000000;=?UTF-8?B?dHdv?=;1.500000;;-0.500000");
}

TEST_F(FilterAntispamTest, FirstEnabledWhiteRuleThatHolds) {
  const struct {
    const char *name;
    std::string file;
    bool passed;
    const char *rule;
  } cases[] = {
      {"disabled rule skipped",
       rules(rule("name=\"w1\" enable=\"false\"", "subject", "pills") +
             rule("name=\"w2\"", "content", "watches") + rule("name=\"w3\"", "subject", "cheap")),
       true, "w2:@:WLCFILTER"},
      {"no rule holds", rules(rule("name=\"w1\"", "subject", "dinner")), false, ""},
      {"empty file", "", false, ""},
  };
  for (const auto &c : cases) {
    ASSERT_TRUE(load(FILTER_ANTISPAM_WHITE, c.file)) << c.name;
    std::string name;
    EXPECT_EQ(filter_antispam_white_match(message.get(), &name), c.passed) << c.name;
    EXPECT_EQ(name, c.rule) << c.name;
  }
  // The white list is not the spam list.
  std::string detail;
  EXPECT_FLOAT_EQ(spam(&detail), 0);
}

TEST_F(FilterAntispamTest, FailedLoadKeepsTheList) {
  ASSERT_TRUE(load(FILTER_ANTISPAM_SPAM, rules(rule("name=\"one\" score=\"2\"", "subject",
                                                     "pills"))));
  std::string detail;
  EXPECT_FALSE(load(FILTER_ANTISPAM_SPAM, "<filterlist><filter>"));
  EXPECT_FLOAT_EQ(spam(&detail), 2.0f);
  EXPECT_FALSE(filter_antispam_load(FILTER_ANTISPAM_SPAM, dir.file("missing.xml").c_str()));
  EXPECT_FLOAT_EQ(spam(&detail), 2.0f);
  // A good file replaces the list whole.
  ASSERT_TRUE(load(FILTER_ANTISPAM_SPAM, rules(rule("name=\"b\" score=\"5\"", "subject",
                                                     "cheap"))));
  EXPECT_FLOAT_EQ(spam(&detail), 5.0f);
  EXPECT_EQ(detail, ";=?UTF-8?B?Yg==?=;5.000000");
}

TEST_F(FilterAntispamTest, ThemeWordPatterns) {
  const struct {
    const char *word, *text;
    bool pattern, match;
  } cases[] = {
      {"**cheap*pills*@", "cheap blue pills", true, true},
      {"**cheap*pills*@", "pills, not cheap", true, false},
      {"**cheap*pills*0,6", "cheap blue pills", true, true},
      {"**cheap*pills*0,3", "cheap blue pills", true, false},
      {"cheap", "cheap", false, false},
      {"**cheap*@", "cheap", false, false},
  };
  for (const auto &c : cases) {
    void *p = filter_antispam_pattern_parse(c.word);
    EXPECT_EQ(p != nullptr, c.pattern) << c.word;
    EXPECT_EQ(filter_antispam_pattern_match(p, c.text), c.match) << c.word << " / " << c.text;
    filter_antispam_pattern_free(p);
  }
}

}  // namespace
