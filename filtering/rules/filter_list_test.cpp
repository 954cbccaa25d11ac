// The rule-file reader, "**" patterns and time windows.
#include "filtering/rules/filter_list.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>

namespace {

using List = std::unique_ptr<FilterList, void (*)(FilterList *)>;

// Parses text into a fresh list with defaults that suit most tests. The list comes back even when
// reading fails, so a test can check that nothing was appended; ok, when given, receives the
// reader's result.
List read(const std::string &text, const char *domain = nullptr, const char *user = nullptr,
          const char *tag = "t", int kind = FILTER_KIND_USER, bool *ok = nullptr) {
  List list(filter_list_new(), filter_list_free);
  bool r = filter_list_read(domain, user, tag, list.get(), text.c_str(), kind, "test.xml");
  if (ok) *ok = r;
  return list;
}

// Put before a rule text to keep the reader from converting it from GB2312.
const char *kUtf8 = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// One rule carries many variations at once, so the expected counts below also show which elements
// are passed over.
TEST(FilterListRead, RulesAndTheirFields) {
  auto list = read(std::string(kUtf8) +
                       "<filterlist>"
                       "<filter name=\"watch\" filterid=\"7\" continue=\"FALSE\" score=\"2.5\">"
                       "<cond type=\"subject\" raw=\"TRUE\"><Include>a&amp;&amp;b;c</Include></cond>"
                       "<other/>"
                       "<action><forward>x@y.test</forward></action>"
                       "<action/>"
                       "<cond type=\"from\"><exclude>a;b</exclude></cond>"
                       "<cond><equal>v</equal></cond>"
                       "<cond type=\"size\">text first</cond>"
                       "<action><reply>line1\\nline2&nl;x</reply></action>"
                       "</filter>"
                       "<filter enable=\"FALSE\"/><filter enable=\"no\"/><Filter/><rule/>"
                       "</filterlist>",
                   "d.test", "u", "filter");
  // Of the five children, "Filter" and "rule" are skipped because element names must match in
  // exact case; the three "filter" elements remain, even the disabled one.
  ASSERT_EQ(list->rules.size(), 3u);
  const Filter &f = *list->rules[0];
  EXPECT_EQ(f.qualified_name, "watch:u@d.test:filter");
  EXPECT_EQ(f.filterid, "7");
  // The reader stores this attribute as written and does not interpret it.
  EXPECT_EQ(f.continue_text, "FALSE");
  EXPECT_DOUBLE_EQ(f.score, 2.5);
  EXPECT_EQ(f.kind, FILTER_KIND_USER);
  ASSERT_EQ(f.actions.size(), 2u);  // the empty action adds nothing
  EXPECT_EQ(f.actions[0].type, "forward");
  // The backslash and n become CR LF, while the nl entity has already been turned into a lone line
  // feed by the XML parser and stays one.
  EXPECT_EQ(f.actions[1].value, "line1\r\nline2\nx");
  // The "other" element adds no condition, and the one without a type is still counted.
  ASSERT_EQ(f.conditions.size(), 4u);
  const FilterCond &c = f.conditions[0];
  // The element is written "Include": operator names match in any case.
  EXPECT_EQ(c.op, FILTER_OP_INCLUDE);
  EXPECT_TRUE(c.raw);
  // "&&" wins over ";": split at "&" only, all pieces must match.
  EXPECT_EQ(c.pieces, (std::vector<std::string>{"a", "b;c"}));
  EXPECT_EQ(c.any, 0);
  EXPECT_EQ(f.conditions[1].pieces, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(f.conditions[1].any, 1);
  EXPECT_FALSE(f.conditions[2].has_type);
  EXPECT_EQ(f.conditions[3].op, FILTER_OP_NONE);  // first child is no element
  EXPECT_FALSE(f.conditions[3].has_value);
  EXPECT_FALSE(list->rules[1]->enable);
  // The value "no" is not "false", so the rule stays enabled.
  EXPECT_TRUE(list->rules[2]->enable);
  EXPECT_FALSE(list->rules[2]->has_name);
}

TEST(FilterListRead, QualifiedNamesLeaveOutWhatIsNotGiven) {
  auto list = read("<filterlist><filter name=\"watch\"/></filterlist>", nullptr, nullptr,
                   "sendmonitor", FILTER_KIND_SENDMONITOR);
  ASSERT_EQ(list->rules.size(), 1u);
  // The "@" and both colons remain although user and domain are null.
  EXPECT_EQ(list->rules[0]->qualified_name, "watch:@:sendmonitor");
}

TEST(FilterListRead, OtherRootsAndBrokenXml) {
  bool ok = false;
  // ok starts out false, so the check after this read proves that the reader reported success for
  // a foreign root.
  EXPECT_TRUE(read("<rules><filter/></rules>", nullptr, nullptr, "t", 0, &ok)->rules.empty());
  EXPECT_TRUE(ok);
  // ok is true from the read before, so the next check proves that the unclosed element turned it
  // to false.
  EXPECT_TRUE(read("<filterlist><filter>", nullptr, nullptr, "t", 0, &ok)->rules.empty());
  EXPECT_FALSE(ok);
  List list(filter_list_new(), filter_list_free);
  EXPECT_FALSE(filter_list_read(nullptr, nullptr, nullptr, list.get(), nullptr, 0, "x"));
  EXPECT_FALSE(filter_list_read(nullptr, nullptr, nullptr, nullptr, "<filterlist/>", 0, "x"));
}

TEST(FilterListRead, TextsWithoutUtf8DeclarationAreGb2312) {
  // "中文" in GB2312, in a rule name, an action value and a condition value;
  // the types stay as written.
  const std::string gb = "\xD6\xD0\xCE\xC4", utf8 = "\xE4\xB8\xAD\xE6\x96\x87";
  std::string body = "<filterlist><filter name=\"" + gb + "\"><cond type=\"subject\"><include>" +
                     gb + "</include></cond><action><reply>" + gb +
                     "</reply></action></filter></filterlist>";
  auto list = read("<?xml version=\"1.0\" encoding=\"GB2312\"?>" + body);
  ASSERT_EQ(list->rules.size(), 1u);
  EXPECT_EQ(list->rules[0]->name, utf8);
  EXPECT_EQ(list->rules[0]->conditions[0].value, utf8);
  EXPECT_EQ(list->rules[0]->actions[0].value, utf8);
  // The same characters, now declared as UTF-8, must come through unchanged; converting them a
  // second time would garble them.
  auto declared = read(std::string(kUtf8) + "<filterlist><filter><cond type=\"subject\"><include>" +
                       utf8 + "</include></cond></filter></filterlist>");
  EXPECT_EQ(declared->rules[0]->conditions[0].value, utf8);
}

TEST(FilterListRead, ForwardAddressIsTheLastForward) {
  auto list = read("<filterlist><filter><action><forward>a@x</forward></action>"
                   "<action><FORWARD>b@x</FORWARD></action><action><reply>r</reply></action>"
                   "</filter><filter/></filterlist>");
  // The upper-case element counts as a forward and comes later, so it wins; the reply after it has
  // no effect.
  EXPECT_EQ(filter_forward_address(*list->rules[0]), "b@x");
  EXPECT_EQ(filter_forward_address(*list->rules[1]), "");
}

TEST(FilterPattern, ParseAndMatch) {
  struct Case {
    const char *value;
    bool valid;
    const char *text;
    bool match;
  };
  // For values that are no valid pattern, text and match are fillers that the loop does not use.
  // In the distance cases the gap runs from the end of one piece to the start of the next: ten
  // digits between "abc" and "def" just fit a maximum of 10. The four Chinese characters in the
  // last two cases take twelve bytes in UTF-8, so a limit of 4 passes only when characters are
  // counted.
  const Case cases[] = {
      {"**abc*def*@", true, "xx ABC yy def", true},     // order only, any case
      {"**abc*def*@", true, "def then abc", false},     // out of order
      {"**abc*def*@", true, "abc only", false},         // a piece missing
      {"**abc*def*0,10", true, "abc1234567890def", true},
      {"**abc*def*0,10", true, "abc12345678901def", false},  // gap of 11
      {"**abc*def*3,10", true, "abcdef", false},             // below the minimum
      {"**ab*c*@", false, "", false},                        // 8 characters: no pattern
      {"**abc*def*0,0", false, "", false},                   // a maximum of 0
      {"**abc*def*10", false, "", false},                    // no comma
      {"**abcdefgh*@", false, "", false},                    // fewer than 3 pieces
      {"*abcdefgh*ij*@", false, "", false},                  // one star
      {"**中文*测试*0,4", true, "中文一二三四测试", true},   // gap counted in characters
      {"**中文*测试*0,3", true, "中文一二三四测试", false},
  };
  for (const Case &c : cases) {
    auto p = filter_pattern_parse(c.value);
    ASSERT_EQ(p != nullptr, c.valid) << c.value;
    if (p) {
      EXPECT_EQ(filter_pattern_match(*p, c.text, nullptr), c.match) << c.value << " / " << c.text;
    }
  }
}

TEST(FilterPattern, PiecesConvertedToTheTextsCharset) {
  auto p = filter_pattern_parse("**中文*测试*@");
  ASSERT_NE(p, nullptr);
  // GB2312 bytes of "中文" and "测试".
  EXPECT_TRUE(filter_pattern_match(*p, "\xD6\xD0\xCE\xC4 \xB2\xE2\xCA\xD4", "gb2312"));
  // With a null charset the pieces stay in UTF-8, and their bytes do not occur in the GB2312 text.
  EXPECT_FALSE(filter_pattern_match(*p, "\xD6\xD0\xCE\xC4 \xB2\xE2\xCA\xD4", nullptr));
}

// Builds the time through mktime, in the machine's local zone, which is also how filter_time_match
// reads it; the cases therefore hold in any time zone.
int64_t local(int year, int month, int day, int h, int m, int s) {
  struct tm t {};
  // struct tm counts years from 1900 and months from 0, so January 2009 is stored as 109 and 0.
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  // -1 lets mktime work out whether daylight saving time applies on that date.
  t.tm_isdst = -1;
  return int64_t(mktime(&t));
}

TEST(FilterTime, Windows) {
  struct Case {
    const char *windows;
    int64_t when;
    bool match;
  };
  const char *year = "2009-01-01 08:00:00~2009-12-31 18:00:00";
  const Case cases[] = {
      {year, local(2009, 1, 1, 8, 0, 0), true},  // both ends inclusive
      {year, local(2009, 12, 31, 18, 0, 0), true},
      {year, local(2009, 12, 31, 18, 0, 1), false},
      {year, local(2009, 1, 1, 7, 59, 59), false},
      {year, local(2009, 6, 15, 3, 0, 0), true},
      {"~2009-06-30 00:00:00", local(1990, 1, 1, 0, 0, 0), true},  // no lower bound
      {"~2009-06-30 00:00:00", local(2009, 6, 30, 0, 0, 1), false},
      {"2010-01-01 00:00:00", local(2011, 5, 5, 5, 5, 5), true},     // from only
      // Only the given fields count: every day between 08:00 and 18:00.
      {"08:00:00~18:00:00", local(2020, 3, 3, 12, 0, 0), true},
      {"08:00:00~18:00:00", local(2020, 3, 3, 19, 0, 0), false},
      {"nonsense~18:00:00", local(2020, 3, 3, 7, 0, 0), true},     // a bad side bounds nothing
      {"x;  2001-01-01 00:00:00~2001-01-02 00:00:00 ", local(2001, 1, 1, 12, 0, 0), true},
      {"", local(2001, 1, 1, 12, 0, 0), false},
  };
  for (const Case &c : cases) {
    // The parser appends to its list, so each case needs a new one; a shared vector would let
    // windows of earlier cases match. The empty text adds no window, and an empty list matches no
    // time.
    std::vector<TimeWindow> w;
    filter_time_windows_parse(&w, c.windows);
    EXPECT_EQ(filter_time_match(w, c.when), c.match) << c.windows << " at " << c.when;
  }
}

}  // namespace
