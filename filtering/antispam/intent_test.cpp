// Intent score lists: exact entries, the "_pri" set, expressions, defaults
// and the telephone rule.
#include "filtering/antispam/intent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks how the intent engine scores items against lists parsed from text. The lists live in the
// engine and outlast a test, so the fixture clears them before and after each one. A test first
// feeds lines through intent_list_parse, then asks through score, which hands intent_lookup a
// throwaway detail string when the test wants none.
class IntentTest : public ::testing::Test {
 protected:
  void SetUp() override { intent_engine_clear(); }
  void TearDown() override { intent_engine_clear(); }
  float score(IntentKind kind, std::vector<std::string> items, std::string *detail = nullptr) {
    std::string ignored;
    return intent_lookup(kind, items, detail ? detail : &ignored);
  }
};

TEST_F(IntentTest, Lookups) {
  // "broken" has no score and "3 " has no item; ham.example still scoring 0 below shows that
  // neither line turns into a default.
  intent_list_parse("2 spam.example\n1.5 regex:^cheap\n2.5 regex:cheap-pills\nbroken\n3 \n",
                    INTENT_URL, INTENT_SET_NORMAL);
  intent_list_parse("9 spam.example\n4 pri.example\n6 regex:^zz\n", INTENT_URL, INTENT_SET_PRI);
  const struct {
    const char *name, *item;
    float score;
  } cases[] = {
      {"exact entry ignores the item's case", "SPAM.example", 2},
      {"normal set before the _pri set", "spam.example", 2},
      {"_pri entry", "pri.example", 4},
      {"the last matching expression wins", "cheap-pills.example", 2.5f},
      {"_pri expressions only when the normal ones gave nothing", "zzz.example", 6},
      {"nothing matches and no default", "ham.example", 0},
  };
  for (const auto &c : cases) EXPECT_FLOAT_EQ(score(INTENT_URL, {c.item}), c.score) << c.name;
}

TEST_F(IntentTest, DefaultsAndDetail) {
  intent_list_parse("0.5 default\n", INTENT_URL, INTENT_SET_NORMAL);
  intent_list_parse("3 Default\n", INTENT_EMAIL, INTENT_SET_NORMAL);
  std::string detail;
  // The default counts once for each unlisted item, so two items give 0.5 + 0.5 = 1.0.
  EXPECT_FLOAT_EQ(score(INTENT_URL, {"a.example/x", "B.example"}, &detail), 1.0f);
  EXPECT_EQ(detail, "a.example/x;0.500000;b.example;0.500000");
  EXPECT_FLOAT_EQ(score(INTENT_EMAIL, {"x@y.example"}), 3.0f);
}

TEST_F(IntentTest, TelephoneDefault) {
  // Of the three numbers, only the one with eleven digits and a leading 1 escapes the default; ten
  // digits or a leading 0 take it.
  intent_list_parse("1 default\n", INTENT_TEL, INTENT_SET_NORMAL);
  const struct {
    const char *number;
    float score;
  } cases[] = {{"13912345678", 0}, {"1391234567", 1}, {"01012345678", 1}};
  for (const auto &c : cases) EXPECT_FLOAT_EQ(score(INTENT_TEL, {c.number}), c.score) << c.number;
}

TEST_F(IntentTest, TelephoneExpressionsTakeWholeCharacters) {
  // "\x{4e00}" is the numeral one; in UTF mode "." is one character.
  intent_list_parse("5 regex:^\xE4\xB8\x80.$\n", INTENT_TEL, INTENT_SET_NORMAL);
  // Six bytes but two characters: a "." that took a single byte would leave two more before "$"
  // and miss.
  EXPECT_FLOAT_EQ(score(INTENT_TEL, {"\xE4\xB8\x80\xE4\xBA\x8C"}), 5.0f);
  EXPECT_FLOAT_EQ(score(INTENT_TEL, {"\xE4\xB8\x80"}), 0.0f);
}

}  // namespace
