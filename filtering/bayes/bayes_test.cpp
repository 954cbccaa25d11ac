/*
 * Exercises the server's word store through its public calls, from training to the final score.
 * The fixture opens the process-wide store on a fresh file, so every test using it starts with no
 * counts and must train spam as well as ham before a probability exists. Texts, plain files and
 * stored messages are trained, then the counts text, probabilities and band scores are compared.
 * Tests that need particular scores publish a changed copy of the server configuration and put the
 * former one back at the end.
 */
#include "filtering/bayes/bayes.h"

#include "core/mail_preamble.h"
#include "core/server_config.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/test_temp_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// There is one store per process, so SetUp opens it and TearDown closes it around each test; tests
// of this class cannot run side by side in one process.
class BayesTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(bayes_open(path("words.db").c_str()), 0);
  }
  void TearDown() override {
    bayes_close();
    TempDirTest::TearDown();
  }
  // A stored message file: the preamble, then the message.
  void put_stored(const std::string &name, const std::string &message) {
    MessagePreamble pre;
    mail_preamble_format(&pre, 7, nullptr);
    put(name, std::string(reinterpret_cast<const char *>(&pre), MAIL_PREAMBLE_SIZE) + message);
  }
};

// The spam and ham texts have no word in common, so each trained word counts for one side only and
// the probabilities come out far apart.
const char *const kSpam[] = {
    "cheap pills discount offer click here viagra pharmacy",
    "limited offer winner lottery claim prize click now",
    "discount pharmacy pills online cheap prices guaranteed",
    "claim your prize money winner transfer urgent",
};
const char *const kHam[] = {
    "meeting agenda tomorrow project review please attend",
    "quarterly report attached budget review comments",
    "lunch tomorrow with the project team agenda",
    "please review the attached budget draft before meeting",
};

TEST_F(BayesTest, TrainedCorpusMovesScores) {
  double p = 0;
  EXPECT_EQ(bayes_probability("cheap pills", &p), 1);  // nothing trained yet
  for (const char *t : kSpam) ASSERT_EQ(bayes_train_text(BAYES_KIND_SPAM, t, 1), 0);
  // With no ham messages there is nothing to compare against, so the call still gives no
  // probability.
  EXPECT_EQ(bayes_probability("cheap pills", &p), 1);  // no ham yet
  for (const char *t : kHam) ASSERT_EQ(bayes_train_text(BAYES_KIND_HAM, t, 1), 0);
  EXPECT_EQ(bayes_counts_text(), "SPAM_MSGS::4\r\nHAM_MSGS::4\r\n");
  // A negative low marks a text for which no probability is expected.
  struct {
    const char *text;
    double low, high;
  } cases[] = {
      {"cheap discount pills offer, click here to claim the prize", 0.9, 1.0},
      {"project meeting tomorrow: review the budget agenda", 0.0, 0.1},
      {"unknownword anotherunknown", -1, -1},  // no known token
  };
  for (const auto &c : cases) {
    if (c.low < 0) {
      EXPECT_EQ(bayes_probability(c.text, &p), 1) << c.text;
      continue;
    }
    ASSERT_EQ(bayes_probability(c.text, &p), 0) << c.text;
    EXPECT_GE(p, c.low) << c.text;
    EXPECT_LE(p, c.high) << c.text;
  }
}

TEST_F(BayesTest, TrainsFromFiles) {
  put("plain.txt", "plaintoken plaintoken secondtoken");
  put_stored("stored.eml",
             "From: a@b\r\nSubject: s\r\nMIME-Version: 1.0\r\n"
             "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
             "--b\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
             "ZW5jb2RlZHdvcmQgZW5jb2RlZHdvcmQ=\r\n"  // "encodedword encodedword"
             "--b\r\nContent-Type: text/html\r\n\r\n<p>htmlword</p>\r\n--b--\r\n");
  // The rows run in order on one store, so the counts are running totals; a row that fails or
  // trains nothing repeats the counts of the row before. The message number is added as given, so
  // one stored file counts as 3 ham messages.
  struct {
    int kind, source;
    std::string file;
    int messages;
    int rc;
    const char *counts;
  } cases[] = {
      {BAYES_KIND_SPAM, BAYES_SOURCE_TEXT, "plain.txt", 1, 0, "SPAM_MSGS::1\r\nHAM_MSGS::0\r\n"},
      {BAYES_KIND_HAM, BAYES_SOURCE_STORED, "stored.eml", 3, 0, "SPAM_MSGS::1\r\nHAM_MSGS::3\r\n"},
      {BAYES_KIND_SPAM, BAYES_SOURCE_TEXT, "missing.txt", 1, 1, "SPAM_MSGS::1\r\nHAM_MSGS::3\r\n"},
      {BAYES_KIND_SPAM, BAYES_SOURCE_STORED, "missing.eml", 1, 1, "SPAM_MSGS::1\r\nHAM_MSGS::3\r\n"},
      // Neither spam nor ham: nothing trained, no failure.
      {2, BAYES_SOURCE_TEXT, "plain.txt", 1, 0, "SPAM_MSGS::1\r\nHAM_MSGS::3\r\n"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(bayes_train_mail(c.kind, c.source, path(c.file).c_str(), c.messages), c.rc) << c.file;
    EXPECT_EQ(bayes_counts_text(), c.counts) << c.file;
  }
  // The control server's forms.
  EXPECT_EQ(bayes_learn(false, false, path("plain.txt").c_str(), 2), 0);
  // This failure must leave the counts alone. The statistics below show 3 spam messages, 1 from
  // the table and 2 from the call above, and still 3 ham.
  EXPECT_NE(bayes_learn(true, true, path("missing.eml").c_str(), 1), 0);
  char *info = bayes_info();
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(info, "SPAM_MSGS::3\r\nHAM_MSGS::3\r\n");
  // The text belongs to the caller.
  Sys_x_Free(info);
  // The stored message's decoded text parts were what counted.
  double p = 0;
  ASSERT_EQ(bayes_probability("plaintoken", &p), 0);
  EXPECT_GT(p, 0.5);
  // The first word stands in the file only in base64 and the second only in the HTML part, so a
  // result below 0.5 depends on the parts having been decoded before training.
  ASSERT_EQ(bayes_probability("encodedword htmlword", &p), 0);
  EXPECT_LT(p, 0.5);
}

TEST_F(BayesTest, ScoreOfAMessageFile) {
  for (const char *t : kSpam) ASSERT_EQ(bayes_train_text(BAYES_KIND_SPAM, t, 1), 0);
  for (const char *t : kHam) ASSERT_EQ(bayes_train_text(BAYES_KIND_HAM, t, 1), 0);
  // The published configuration is copied, not changed in place, and the old pointer is kept for
  // restoring it.
  auto saved = server_config();
  auto cfg = std::make_shared<ServerConfig>(*saved);
  // The three lowest bands share one score and the three highest another, so the test does not
  // depend on the exact probability, only on the end of the scale it falls at.
  cfg->as.bayes_00 = cfg->as.bayes_05 = cfg->as.bayes_20 = -2;
  cfg->as.bayes_80 = cfg->as.bayes_95 = cfg->as.bayes_99 = 3.5f;
  server_config_publish(cfg);
  put("spool", "MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n<<MAIL-DATA>>\r\nSubject: x\r\n\r\n"
               "cheap discount pills offer, click here to claim the prize\r\n");
  put("raw", "Subject: y\r\n\r\nproject meeting tomorrow: review the budget agenda\r\n");
  float score = 0;
  // Layout 3 has envelope lines before the message, layout 0 starts directly with the headers.
  EXPECT_EQ(bayes_score_mail(path("spool").c_str(), 3, &score), 0);
  EXPECT_EQ(score, 3.5f);
  EXPECT_EQ(bayes_score_mail(path("raw").c_str(), 0, &score), 0);
  EXPECT_EQ(score, -2);
  EXPECT_EQ(bayes_score_mail(path("missing").c_str(), 0, &score), 1);
  // The file exists, but 7 is no known layout, so this also counts as unreadable.
  EXPECT_EQ(bayes_score_mail(path("raw").c_str(), 7, &score), 1);
  // The checks since publishing are EXPECT, which go on after a failure, so this line is still
  // reached and later tests see the former settings.
  server_config_publish(saved);
}

TEST_F(BayesTest, ClosedStoreRefuses) {
  // TearDown closes the store again, so this also relies on closing twice being harmless.
  bayes_close();
  double p = 0;
  EXPECT_EQ(bayes_train_text(BAYES_KIND_SPAM, "some words", 1), 1);
  EXPECT_EQ(bayes_counts_text(), "");
  EXPECT_EQ(bayes_probability("some words", &p), 1);
}

TEST(BayesBands, ScoreOfEachBand) {
  auto saved = server_config();
  auto cfg = std::make_shared<ServerConfig>(*saved);
  // Every band gets a different score, so a wrong choice shows up. The values are exact as floats,
  // which permits comparing them with EXPECT_EQ.
  cfg->as.bayes_00 = -3, cfg->as.bayes_05 = -2, cfg->as.bayes_20 = -1, cfg->as.bayes_40 = -0.5f;
  cfg->as.bayes_50 = 0, cfg->as.bayes_60 = 1, cfg->as.bayes_80 = 2, cfg->as.bayes_95 = 3;
  cfg->as.bayes_99 = 4;
  server_config_publish(cfg);
  // The values sit on and just below the limits, and a limit belongs to the band above it: 0.19
  // takes bayes_20 but 0.2 takes bayes_40, and 0.989 takes bayes_95 but 0.99 takes bayes_99.
  struct {
    double p;
    float score;
  } cases[] = {{0.0, -3},  {0.0099, -3}, {0.01, -2}, {0.19, -1}, {0.2, -0.5f}, {0.5, 0},
               {0.6, 1},   {0.94, 2},    {0.95, 3},  {0.989, 3}, {0.99, 4},    {1.0, 4}};
  for (const auto &c : cases) EXPECT_EQ(bayes_band_score(c.p), c.score) << c.p;
  server_config_publish(saved);
}

}  // namespace
