// Theme list: hits per field, the match number, and the sum with its
// detail.
#include "filtering/antispam/themelist.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "access/mail/mailfile.h"
#include "foundation/sys/test_temp_dir.h"
#include "transport/spool/spool_msg.h"

namespace {

// The subject is an encoded word, so the plain subject words in the tests can hit only after
// decoding.
const char kMessage[] =
    "From: a@b.example\r\nSubject: =?UTF-8?B?Y2hlYXAgcGlsbHMgbm93?=\r\n"
    "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n"
    "--XX\r\nContent-Type: text/plain\r\n\r\nbuy replica watches here\r\n"
    "--XX\r\nContent-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"invoice.exe\"\r\n\r\nAAAA\r\n--XX--\r\n";

class ThemeTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // One file serves both views: the spool message supplies the Subject header, the mail file the
    // text part and the attachment name.
    put("m.eml", kMessage);
    message_.reset(spoolmsg_load(path("m.eml").c_str(), SPOOL_LOAD_PLAIN, 0));
    ASSERT_TRUE(message_);
    mailfile_init(&mail_, MAILFILE_RAW);
    ASSERT_EQ(mailfile_open(&mail_, path("m.eml").c_str(), 1, 1), 0);
  }
  void TearDown() override {
    mailfile_destroy(&mail_);
    // The list is global to the process; without this the next test would start with the themes of
    // this one.
    themelist_clear();
    TempDirTest::TearDown();
  }
  // Goes through a real file and themelist_load, so each call replaces the themes of the call
  // before.
  float score(const std::string &themes, std::string *detail = nullptr) {
    put("t.xml", "<themelist>" + themes + "</themelist>");
    EXPECT_EQ(themelist_load(path("t.xml").c_str(), 0), 0);
    std::string ignored;
    return themelist_score(message_.get(), &mail_, detail ? detail : &ignored);
  }
  std::unique_ptr<SpoolMessage, void (*)(SpoolMessage *)> message_{nullptr, spoolmsg_free};
  MailFile mail_;
};

// In the first case "cheap" and "pills" hit and "dinner" does not: 2 hits reach 2, and the full
// score of 2 counts. In the last, each field gives one hit, 1 + 1 + 1 = 3, and the score is 1, not
// 3.
TEST_F(ThemeTest, HitsAgainstTheMatchNumber) {
  const struct {
    const char *name, *theme;
    float score;
  } cases[] = {
      {"two of three subject words (decoded subject)",
       "<theme name=\"t\" score=\"2\" matchnum=\"2\"><subject>cheap pills dinner</subject></theme>",
       2},
      {"one of two needed", "<theme score=\"2\" matchnum=\"2\"><subject>cheap lunch</subject></theme>",
       0},
      {"match number 0 never scores",
       "<theme score=\"5\" matchnum=\"0\"><subject>cheap</subject></theme>", 0},
      {"content words of the text parts",
       "<theme score=\"3\" matchnum=\"2\"><content>replica\nwatches</content></theme>", 3},
      {"attachment name containing the word",
       "<theme score=\"4\" matchnum=\"1\"><attachmentname>invoice</attachmentname></theme>", 4},
      {"fields add up", "<theme score=\"1\" matchnum=\"3\"><subject>cheap</subject>"
                        "<content>replica</content><attachmentname>exe</attachmentname></theme>",
       1},
  };
  for (const auto &c : cases) EXPECT_FLOAT_EQ(score(c.theme), c.score) << c.name;
}

TEST_F(ThemeTest, EveryMetThemeInTheDetail) {
  std::string detail;
  // Themes a and b are met, 1 + 2.5 = 3.5; c has no hit, so its 9 stays out.
  EXPECT_FLOAT_EQ(score("<theme name=\"a\" score=\"1\" matchnum=\"1\"><subject>cheap</subject>"
                        "</theme><theme name=\"b\" score=\"2.5\" matchnum=\"1\"><subject>pills"
                        "</subject></theme><theme name=\"c\" score=\"9\" matchnum=\"1\">"
                        "<subject>nothing</subject></theme>",
                        &detail),
                  3.5f);
  // Entries follow the order of the file, and scores are written with six decimals.
  EXPECT_EQ(detail, "=?UTF-8?B?YQ==?=;1.000000;=?UTF-8?B?Yg==?=;2.500000");
}

TEST_F(ThemeTest, ParseErrorKeepsTheThemes) {
  EXPECT_FLOAT_EQ(score("<theme score=\"1\" matchnum=\"1\"><subject>cheap</subject></theme>"), 1);
  // The elements are left unclosed, so the parser fails and the load returns 1. The theme loaded
  // before must still score 1.
  put("t.xml", "<themelist><theme>");
  EXPECT_EQ(themelist_load(path("t.xml").c_str(), 0), 1);
  std::string detail;
  EXPECT_FLOAT_EQ(themelist_score(message_.get(), &mail_, &detail), 1);
}

}  // namespace
