// The archive's files: what one message adds to the data and index files,
// reopening the newest data file after a restart (never one named "old"),
// and the size at which a new pair begins.
#include "transport/archive/archive.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>

#include "core/server_config.h"
#include "transport/spool/spool_test_dir.h"

namespace {

namespace fs = std::filesystem;

struct Archive : ::testing::Test {
  SpoolTestDir dir;
  std::shared_ptr<const ServerConfig> saved = server_config();
  std::string data_dir = dir.file("arc/data");

  void SetUp() override {
    fs::create_directories(dir.file("arc"));
    configure(0);
  }
  void TearDown() override {
    archive_shutdown();
    server_config_publish(saved);
  }
  void configure(int size_mb) {
    auto cfg = std::make_shared<ServerConfig>(*saved);
    cfg->archive.enable = true;
    cfg->archive.path = dir.file("arc");
    cfg->archive.file_size = size_mb;
    server_config_publish(cfg);
  }
  std::vector<std::string> files(const char *ext) {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(data_dir))
      if (e.path().extension() == ext) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string spool(const std::string &name, const std::string &message) {
    return dir.write(name, "h;1;d;1;date;smtp\r\nd\r\nS1\r\nMAIL FROM:<s@d>\r\nRCPT TO:<r@d>\r\n"
                           "<<MAIL-DATA>>\r\n" + message);
  }
  static int64_t offset_of_message() {
    return int64_t(std::string("h;1;d;1;date;smtp\r\nd\r\nS1\r\nMAIL FROM:<s@d>\r\nRCPT TO:<r@d>\r\n"
                               "<<MAIL-DATA>>\r\n").size());
  }
};

TEST_F(Archive, MessagesAndIndexLinesAcrossARestart) {
  ASSERT_EQ(archive_init(), 0);
  std::string a = spool("a", "Subject: a\r\n\r\nfirst\r\n");
  std::string b = spool("b", "Subject: b\r\n\r\nsecond\r\n");
  char rcpt1[] = "x@d", rcpt2[] = "y@d";
  char *rcpts[] = {rcpt1, rcpt2};
  ASSERT_EQ(archive_mail_for_recipients(rcpts, 2, "s@d", a.c_str(), "S1", 0, offset_of_message()), 0);
  ASSERT_EQ(archive_write_mail("y@d;", "", b.c_str(), "S2", 1, offset_of_message()), 0);
  EXPECT_EQ(archive_write_mail("y@d;", "", dir.file("gone").c_str(), "S3", 1, 0), 1);
  archive_shutdown();
  // After a restart the same pair grows on, with the same separator.
  ASSERT_EQ(archive_init(), 0);
  ASSERT_EQ(archive_write_mail("z@d;", "s@d", a.c_str(), "S4", 0, offset_of_message()), 0);

  ASSERT_EQ(files(".arcdata").size(), 1u);
  ASSERT_EQ(files(".arcdig").size(), 1u);
  std::string data = spool_test_read(files(".arcdata")[0]);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      data, m,
      std::regex("\r\n(=-=\\d{14}_[0-9A-F]+)\r\nSubject: a\r\n\r\nfirst\r\n"
                 "\r\n\\1\r\nSubject: b\r\n\r\nsecond\r\n\r\n\\1\r\nSubject: a\r\n\r\nfirst\r\n")))
      << data;
  std::string sep = m[1];
  int64_t first = 2 + int64_t(sep.size()) + 2, len_a = 21, len_b = 22;
  int64_t second = first + len_a + 2 + int64_t(sep.size()) + 2;
  int64_t third = second + len_b + 2 + int64_t(sep.size()) + 2;
  std::string index = spool_test_read(files(".arcdig")[0]);
  std::regex line("(\\d):([^:]*):([^:]*):\\d+:(S\\d):(\\d+):(\\d+)\r\n");
  std::vector<std::vector<std::string>> rows;
  for (std::sregex_iterator it(index.begin(), index.end(), line), end; it != end; ++it)
    rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5], (*it)[6]});
  std::vector<std::vector<std::string>> expected = {
      {"0", "x@d;y@d;", "s@d", "S1", std::to_string(first), std::to_string(first + len_a)},
      {"1", "y@d;", "@", "S2", std::to_string(second), std::to_string(second + len_b)},
      {"0", "z@d;", "s@d", "S4", std::to_string(third), std::to_string(int64_t(data.size()))},
  };
  EXPECT_EQ(rows, expected) << index;
}

TEST_F(Archive, NewestFileWithoutOldIsReopened) {
  fs::create_directories(data_dir);
  SpoolTestDir &d = dir;
  d.write("arc/data/20200101000000.arcdata", "\r\n=-=20200101000000_1\r\nx\r\n");
  d.write("arc/data/20210101000000.arcdata", "\r\n=-=20210101000000_2\r\ny\r\n");
  d.write("arc/data/29991231235959old.arcdata", "\r\n=-=old\r\nz\r\n");
  d.write("arc/data/.39991231235959.arcdata", "hidden\r\n");
  ASSERT_EQ(archive_init(), 0);
  std::string a = spool("a", "M\r\n");
  ASSERT_EQ(archive_write_mail("r@d;", "s@d", a.c_str(), "S1", 0, offset_of_message()), 0);
  EXPECT_EQ(spool_test_read(data_dir + "/20210101000000.arcdata"),
            "\r\n=-=20210101000000_2\r\ny\r\n\r\n=-=20210101000000_2\r\nM\r\n");
  EXPECT_TRUE(fs::exists(data_dir + "/20210101000000.arcdig"));
  EXPECT_EQ(spool_test_read(data_dir + "/29991231235959old.arcdata"), "\r\n=-=old\r\nz\r\n");
}

TEST_F(Archive, SizeLimitIsAtLeastOneHundredMegabytes) {
  const int64_t mb = 1024 * 1024;
  struct Case {
    int setting;
    int64_t message;
    bool rotate;
  } cases[] = {
      {50, 100 * mb - 257, false}, {50, 100 * mb - 256, true}, {0, 100 * mb, true},
      {100, 10 * mb, false},
  };
  for (const Case &c : cases) {
    configure(c.setting);
    ASSERT_EQ(archive_init(), 0);
    EXPECT_EQ(archive_rotate(c.message), c.rotate) << c.setting << " " << c.message;
    archive_shutdown();
  }
}

}  // namespace
