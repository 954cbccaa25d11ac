// Description texts: items, cleaning and the folding into header lines.
#include "filtering/antispam/spam_desc.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks the exact text that the append functions build and the exact header lines folded from a
// description. Control characters must turn into blanks one for one, so the CR and LF in the
// second name leave two blanks.
TEST(SpamDescTest, ItemsAreJoinedAndCleaned) {
  std::string text;
  spam_desc_append(&text, "SpamSource", 2);
  spam_desc_append(&text, "evil\r\nX-Injected: 1", 0.5f);
  spam_desc_append_text(&text, "a;1.000000\r\n");
  EXPECT_EQ(text, "SpamSource;2.000000;evil  X-Injected: 1;0.500000;a;1.000000  ");
}

TEST(SpamDescTest, HeaderLines) {
  std::string d49(49, 'a');
  std::string d120 = std::string(55, 'b') + ";" + std::string(64, 'c');
  // After the cut at 50, 52 characters remain, more than 50, so the ";" at index 101 is a cut too.
  std::string two_cuts = std::string(50, 'x') + ";" + std::string(50, 'y') + ";" + "z";
  // Here only 42 characters remain after the first cut, so the loop ends and the second ";" stays
  // inside the line.
  std::string short_rest = std::string(50, 'x') + ";" + std::string(40, 'y') + ";" + "z";
  const struct {
    const char *name;
    std::string desc, lines;
  } cases[] = {
      {"short: one line", d49, "X-QZ-Spam-Desc: " + d49 + "\r\n"},
      {"one cut at the first ; from 50 on", d120,
       "X-QZ-Spam-Desc: " + std::string(55, 'b') + "\r\n\t;" + std::string(64, 'c') + "\r\n"},
      {"no ; after 50: one line", std::string(80, 'q'),
       "X-QZ-Spam-Desc: " + std::string(80, 'q') + "\r\n"},
      {"a ; before 50 is no cut", "a;" + std::string(60, 'r'),
       "X-QZ-Spam-Desc: a;" + std::string(60, 'r') + "\r\n"},
      {"each piece cut again", two_cuts,
       "X-QZ-Spam-Desc: " + std::string(50, 'x') + "\r\n\t;" + std::string(50, 'y') +
           "\r\n\t;z\r\n"},
      {"too little after the first piece", short_rest,
       "X-QZ-Spam-Desc: " + std::string(50, 'x') + "\r\n\t;" + std::string(40, 'y') + ";z\r\n"},
      {"line breaks in items never reach the header", "a\r\nb", "X-QZ-Spam-Desc: a  b\r\n"},
  };
  for (const auto &c : cases) EXPECT_EQ(spam_desc_header_lines(c.desc), c.lines) << c.name;
}

}  // namespace
