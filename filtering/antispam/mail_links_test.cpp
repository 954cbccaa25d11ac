// Link extraction: web addresses, mail addresses and telephone numbers in
// ASCII and in full-width and Chinese numerals.
#include "filtering/antispam/mail_links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using List = std::vector<std::string>;

// Runs mail_links_extract over a table of short texts and compares all three lists each time, so a
// link that turns up under the wrong kind fails the case too. The numerals are written as UTF-8
// bytes; six of them are the fewest that make a number, which the last case checks from below with
// five.
TEST(MailLinksTest, Extraction) {
  const struct {
    const char *name;
    std::string text;
    bool html;
    List urls, emails, tels;
  } cases[] = {
      {"web addresses (http and https) lose the scheme and the : and / around them",
       "see http://shop.example/buy and \"https://a.example/\"", false,
       {"shop.example/buy", "a.example"}, {}, {}},
      {"HTML: links in the head are not offered",
       "<head><link href=\"http://head.example\"></head><a href=\"http://body.example/x\">", true,
       {"body.example/x"}, {}, {}},
      {"mail addresses", "write to joe.doe@mail.example or x-y@z.example", false, {},
       {"joe.doe@mail.example", "x-y@z.example"}, {}},
      {"ASCII number with separators", "call 010-1234 5678 now", false, {}, {}, {"01012345678"}},
      {"full-width digits", "\xEF\xBC\x91\xEF\xBC\x93\xEF\xBC\x98\xEF\xBC\x90\xEF\xBC\x90\xEF\xBC\x91",
       false, {}, {}, {"138001"}},
      {"Chinese numerals, ordinary and financial",
       "\xE4\xB8\x80\xE4\xBA\x8C\xE4\xB8\x89\xE8\x82\x86\xE4\xBC\x8D\xE9\x99\x86", false, {}, {},
       {"123456"}},
      {"five digits are no number", "code 12345", false, {}, {}, {}},
  };
  for (const auto &c : cases) {
    // A fresh object for each case, since extraction appends and would otherwise carry links over
    // from the case before.
    MailLinks links;
    mail_links_extract(&links, c.text, c.html);
    EXPECT_EQ(links.urls, c.urls) << c.name;
    EXPECT_EQ(links.emails, c.emails) << c.name;
    EXPECT_EQ(links.tels, c.tels) << c.name;
  }
}

}  // namespace
