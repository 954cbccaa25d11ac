// Tests of the regular-expression wrappers: case rules with the "/I" suffix,
// results for bad patterns, the match limits, and extraction of every match.
#include "foundation/text/regex.h"

#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

TEST(RegexTest, CaseRulesAndResults) {
  struct Case {
    const char *pattern, *subject;
    int expected;  // 1 and more: a match with that many pairs set
  };
  const Case cases[] = {
      {"abc/I", "ABC", REGEX_NO_MATCH},
      {"abc/I", "xabcx", 1},
      {"abc", "xABCx", 1},
      {"a(b)(c)?", "AB", 2},
      {"/I", "/I", 1},        // too short to carry the suffix: matched as is
      {"x/i", "X/I", 1},      // only an upper-case I is the suffix
      {"(unclosed", "x", REGEX_BAD_PATTERN},
      {"^$", "", 1},
      // Many groups are a match like any other.
      {"(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)", "abcdefghijk", 12},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(regex_test(c.pattern, c.subject), c.expected) << c.pattern << " ~ " << c.subject;
  }
  EXPECT_EQ(regex_test(nullptr, "x"), 0);
  EXPECT_EQ(regex_test("x", nullptr), 0);
}

TEST(RegexTest, HostilePatternsStopAtTheMatchLimit) {
  std::string subject(40, 'a');
  subject += "!";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(regex_test("^(a+)+$", subject.c_str()), REGEX_NO_MATCH);
  EXPECT_EQ(regex_test("^((a|aa)*)*b$", subject.c_str()), REGEX_NO_MATCH);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

std::vector<std::string> extract(const char *pattern, const char *subject, int group, int limit) {
  std::vector<std::string> out;
  StrArray array = regex_extract_all(pattern, subject, group, limit, nullptr);
  if (!array) return {"(null)"};
  for (char **p = array; *p; ++p) out.emplace_back(*p);
  strarr_free(array);
  return out;
}

TEST(RegexExtractAll, EveryMatchInOrder) {
  const char *html = "<a HREF=\"http://one/\">1</a> <a href=\" two \">2</a><a href=\"\">3</a>";
  EXPECT_EQ(extract("href=\"([^\"]*)\"", html, 1, 0),
            (std::vector<std::string>{"http://one/", "two", ""}));
  EXPECT_EQ(extract("href=\"([^\"]*)\"", html, 1, 2),
            (std::vector<std::string>{"http://one/", "two"}));
  EXPECT_EQ(extract("\\d", "a1b22", 0, 0), (std::vector<std::string>{"1", "2", "2"}));
  // Empty matches advance one character at a time and end at the subject's end.
  EXPECT_EQ(extract("x*", "axxb", 0, 0), (std::vector<std::string>{"", "xx", "", ""}));
  EXPECT_EQ(extract("(bad", "x", 0, 0), (std::vector<std::string>{"(null)"}));
  EXPECT_EQ(extract("a", "", 0, 0), (std::vector<std::string>{}));
}

}  // namespace
