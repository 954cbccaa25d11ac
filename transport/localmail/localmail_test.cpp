// LOCALMAIL drop files: what spool file a drop file gives, which files are
// refused and left, how the files are shared among the workers, and which
// claimed files a pass converts.
#include "transport/localmail/localmail.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "core/domain.h"
#include "foundation/sys/err.h"
#include "foundation/sys/namedlock.h"
#include "transport/spool/spool_test_dir.h"

namespace {

struct Localmail : ::testing::Test {
  SpoolTestQueue spool;
  std::string drop_dir = spool.dir().file("local");
  void SetUp() override {
    ASSERT_NE(spool.get(), nullptr);
    ASSERT_EQ(namedlock_init(), 0);
    std::filesystem::create_directories(drop_dir);
    ASSERT_TRUE(domain_table_load_xml(
        domain_table(), "<domains><domain NAME=\"d.test\" DEFAULT=\"TRUE\"/></domains>", 0));
  }
  void TearDown() override { namedlock_shutdown(); }
  std::string drop(const std::string &name, const std::string &text) {
    return spool.dir().write("local/" + name, text);
  }
  // Makes a file look older than the conversion's minimum age.
  void age(const std::string &path) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::seconds(60));
  }
};

const char *kMessage = "Subject: hi\r\n\r\nbody\r\n";

TEST_F(Localmail, SpoolFileOfADropFile) {
  const std::string date = "[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4}";
  struct Case {
    std::string drop;
    std::string expected;  // regex of the queued spool file
  } cases[] = {
      {"X-Other: 1\r\nsend type:approve\r\nMAIL FROM:<s@e.test>\r\n"
       "RCPT TO:<a@d.test>, <b@d.test>\r\nRCPT TO:<c@x.test>\r\n\r\n" + std::string(kMessage),
       "d\\.test;127\\.0\\.0\\.1;d\\.test;127\\.0\\.0\\.1;" + date + ";approve\r\nd\\.test\r\n"
       "L[0-9A-F]+\r\nMAIL FROM:<s@e\\.test>\r\nORGRCPT TO:<a@d\\.test>\r\nRCPT TO:<a@d\\.test>\r\n"
       "ORGRCPT TO:<b@d\\.test>\r\nRCPT TO:<b@d\\.test>\r\nORGRCPT TO:<c@x\\.test>\r\n"
       "RCPT TO:<c@x\\.test>\r\n<<MAIL-DATA>>\r\nReceived: by d\\.test id S[0-9A-F]+\r\n\t"
       "for <a@d\\.test>;\r\n\t" + date + "\r\nSubject: hi\r\n\r\nbody\r\n"},
      {"SEND TYPE: normal\r\nMAIL FROM:<s@e.test>\r\nRCPT TO:<a@d.test>\r\n\r\n"
       "X-QZ: 10.1.2.3 ; more;fields\r\n" + std::string(kMessage),
       "d\\.test;10\\.1\\.2\\.3;d\\.test;127\\.0\\.0\\.1;" + date + ";localmail\r\n[^]*"
       "\r\nX-QZ: 10\\.1\\.2\\.3 ; more;fields\r\nSubject: hi\r\n\r\nbody\r\n"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(localmail_convert_file(drop("f", c.drop).c_str(), "d.test"), 0) << err_get_text();
    std::string text = spool.take_next();
    EXPECT_TRUE(std::regex_match(text, std::regex(c.expected))) << text;
  }
}

TEST_F(Localmail, BrokenDropFilesQueueNothing) {
  struct Case {
    const char *drop;
    int rc;
  } cases[] = {
      {"MAIL FROM:<s@e.test>\r\nRCPT TO:<a@d.test>\r\n", ERR_SPOOL_FILE_INVALID},  // no empty line
      {"RCPT TO:<a@d.test>\r\n\r\nbody\r\n", ERR_SPOOL_FILE_INVALID},              // no sender
      {"MAIL FROM:<s@e.test>\r\n\r\nbody\r\n", ERR_SPOOL_FILE_INVALID},            // no recipient
      {"MAIL FROM:<s@e.test>\r\nRCPT TO: a<b@d.test\r\n\r\nbody\r\n", ERR_SPOOL_FILE_INVALID},
      {"MAIL FROM:<s@e.test>\rRCPT TO:<x@y.test>\r\nRCPT TO:<a@d.test>\r\n\r\nb\r\n",
       ERR_SPOOL_FILE_INVALID},
  };
  for (const Case &c : cases) {
    std::string path = drop("bad", c.drop);
    EXPECT_EQ(localmail_convert_file(path.c_str(), "d.test"), c.rc) << c.drop;
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_EQ(localmail_convert_file((drop_dir + "/missing").c_str(), "d.test"), ERR_FILE_OPEN);
  EXPECT_EQ(spool.take_next(), "");
}

TEST_F(Localmail, EachFileFallsToOneWorker) {
  for (int i = 0; i < 8; i++) drop("drop" + std::to_string(i), "x");
  drop(".hidden", "x");
  std::multiset<std::string> claimed;
  for (int index = 0; index < 4; index++) {
    std::vector<LocalmailClaim> claims;
    int rc = localmail_claim_files(drop_dir.c_str(), index, 4, &claims);
    EXPECT_EQ(rc, claims.empty() ? ERR_LOCAL_SPOOL_EMPTY : 0);
    for (const LocalmailClaim &c : claims) {
      EXPECT_EQ(localmail_worker_of(c.name.c_str(), 4), index);
      claimed.insert(c.name);
    }
  }
  EXPECT_EQ(claimed.size(), 8u);
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()).size(), 8u);
  EXPECT_EQ(claimed.count(".hidden"), 0u);
}

TEST_F(Localmail, PassConvertsOnlySettledFiles) {
  const std::string good = "MAIL FROM:<s@e.test>\r\nRCPT TO:<a@d.test>\r\n\r\n" + std::string(kMessage);
  std::string settled = drop("settled", good), fresh = drop("fresh", good);
  std::string grown = drop("grown", good), broken = drop("broken", "no envelope\r\n");
  for (const std::string &p : {settled, grown, broken}) age(p);
  std::vector<LocalmailClaim> claims;
  ASSERT_EQ(localmail_claim_files(drop_dir.c_str(), 0, 1, &claims), 0);
  drop("grown", good + "more\r\n");  // written on after the claim
  age(grown);
  EXPECT_EQ(localmail_process_list(drop_dir.c_str(), claims, 0, 5), 1);
  EXPECT_FALSE(std::filesystem::exists(settled));
  for (const std::string &p : {fresh, grown, broken}) EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_NE(spool.take_next(), "");
  EXPECT_EQ(spool.take_next(), "");
}

}  // namespace
