/*
 * Runs the real channels and writer threads against a temporary root and a clock the tests set,
 * then compares the files byte by byte or line by line. The channels outlive each test, so the
 * fixture points them at a fresh root and reopens them every time. Queued lines are written by
 * another thread; the read helpers therefore flush before they look at a file. Tests that move the
 * clock or switch to direct mode flush first where the order of lines matters.
 */
#include "foundation/sys/log.h"

#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A settable clock. jump_to, when set, takes effect after the next reading:
// a line is stamped before it and written after it.
std::atomic<int64_t> g_now{0};
std::atomic<int64_t> g_jump{0};
int64_t test_clock() {
  int64_t now = g_now.load();
  // The exchange clears the jump as it takes it, so it works once; 0 means none is set. The
  // reading that triggers it still returns the old time.
  if (int64_t next = g_jump.exchange(0)) g_now = next;
  return now;
}
const ClockOps kTestClock{test_clock};

// 2026-12-31 23:59:59 UTC and the next second.
constexpr int64_t kLastSecond = 1798761599;
// Two seconds after 23:59:59 is 00:00:01, the stamp expected in the new day's files.
constexpr int64_t kNewYear = kLastSecond + 2;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Local time becomes UTC, so the expected stamps and file names do not depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    char tmpl[] = "/tmp/corvane-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The closing slash is needed because the paths here and in log_channel_open append "logs"
    // directly.
    root_ = std::string(tmpl) + "/";
    g_now = 1798700000;  // 2026-12-31 06:53:20
    g_jump = 0;
    clock_set_ops(&kTestClock);
    log_set_root(root_.c_str());
    log_set_level(4);
    log_set_direct(0);
    // Comes after the clock and the root are set, since opening takes the file's date from one and
    // its directory from the other.
    ASSERT_EQ(log_open_all(), 0);
  }
  void TearDown() override {
    // The queues must drain before the clock is restored and the directory removed; a line left
    // over would be written under the real date.
    log_flush_all(10);
    clock_set_ops(nullptr);
    std::system(("rm -rf '" + root_ + "'").c_str());
  }

  // Flushes first, so queued lines are in the file. A file that does not exist reads as an empty
  // string.
  std::string read(const std::string &module, const std::string &date = "2026-12-31") {
    EXPECT_EQ(log_flush_all(10), 0);
    std::ifstream in(root_ + "logs/" + module + "/" + module + date + ".log", std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> lines(const std::string &module,
                                 const std::string &date = "2026-12-31") {
    std::string all = read(module, date);
    std::vector<std::string> out;
    size_t at = 0;
    while (at < all.size()) {
      size_t end = all.find("\r\n", at);
      EXPECT_NE(end, std::string::npos) << "line without CRLF";
      // EXPECT_NE does not stop the test, and going on would wrap end + 2 round to 1 and scan the
      // text again.
      if (end == std::string::npos) break;
      out.push_back(all.substr(at, end - at));
      at = end + 2;
    }
    return out;
  }
  std::string root_;
};

TEST_F(LogTest, LineFormatAndIdWidening) {
  EXPECT_EQ(log_module(LOG_MOD_SYSTEM, -1, LOG_ERROR, 1200, "x"), 0);
  EXPECT_EQ(log_module(LOG_MOD_SMTP, 0x1A2B, LOG_DEBUG, -5, "%s=%d", "n", 7), 0);
  // Level 0 is none of the named levels: it passes the filter and is written as MESSAGE.
  log_write(log_channel_get(LOG_MOD_POP3), 0xABCDEF0123456789ull, 0, 0, "odd level");
  EXPECT_EQ(lines("system"),
            std::vector<std::string>{"2026-12-31 06:53:20\t[FFFFFFFFFFFFFFFF]\t[ERROR]\t[1200]\tx"});
  EXPECT_EQ(lines("smtp"),
            std::vector<std::string>{"2026-12-31 06:53:20\t[1A2B]\t[DEBUG]\t[-5]\tn=7"});
  EXPECT_EQ(lines("pop3"), std::vector<std::string>{
                               "2026-12-31 06:53:20\t[ABCDEF0123456789]\t[MESSAGE]\t[0]\todd level"});
}

TEST_F(LogTest, LevelFilterInBothModes) {
  for (int direct : {0, 1}) {
    log_set_direct(direct);
    log_set_level(2);
    // The id carries the mode, so [0] marks the queued lines and [1] the direct ones. With the
    // level at 2, each mode keeps levels 1 and 2, four lines in all.
    for (int level : {1, 2, 3, 4}) log_module(LOG_MOD_IMAP, direct, level, level, "L%d", level);
    log_set_level(-1);  // signed: even errors are dropped
    log_module(LOG_MOD_IMAP, direct, LOG_ERROR, 0, "dropped");
    ASSERT_EQ(log_flush_all(10), 0);  // queued lines first
  }
  std::vector<std::string> got = lines("imap");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].find("[0]\t[ERROR]\t[1]\tL1"), std::string::npos);
  EXPECT_NE(got[1].find("[0]\t[MESSAGE]\t[2]\tL2"), std::string::npos);
  EXPECT_NE(got[2].find("[1]\t[ERROR]\t[1]\tL1"), std::string::npos);
  EXPECT_NE(got[3].find("[1]\t[MESSAGE]\t[2]\tL2"), std::string::npos);
}

TEST_F(LogTest, QueuedLinesAreCutDirectOnesAreNot) {
  std::string text(3000, 'q');
  log_module(LOG_MOD_QUEUE, 1, LOG_ERROR, 1, "%s", text.c_str());
  ASSERT_EQ(log_flush_all(10), 0);
  log_set_direct(1);
  log_module(LOG_MOD_QUEUE, 2, LOG_ERROR, 1, "%s", text.c_str());
  std::vector<std::string> got = lines("queue");
  ASSERT_EQ(got.size(), 2u);
  // The prefix takes 36 characters, so 2011 of the 3000 letters remain in the queued line.
  EXPECT_EQ(got[0].size(), size_t(LOG_LINE_MAX));
  // The prefix contains no "q", so the first one marks where the text starts, and all 3000 letters
  // must follow it.
  EXPECT_EQ(got[1].size(), got[1].find('q') + 3000);
}

TEST_F(LogTest, LineBreaksInTextBecomeBlanks) {
  log_module(LOG_MOD_CTRL, 0, LOG_ERROR, 0, "a\r\nb\tc");
  // Length 5 ends the text before its line break; length 0 below writes no line at all.
  log_write_text(log_channel_get(LOG_MOD_CTRL), 0, LOG_ERROR, 0, "first\nsecond", 5);
  log_write_text(log_channel_get(LOG_MOD_CTRL), 0, LOG_ERROR, 0, "never", 0);
  std::vector<std::string> got = lines("ctrl");
  ASSERT_EQ(got.size(), 2u);
  // Each control character becomes one blank, so CR LF leaves two. With no tab left in the text,
  // the last tab is the end of the prefix.
  EXPECT_EQ(got[0].substr(got[0].rfind("\t") + 1), "a  b c");
  EXPECT_EQ(got[1].substr(got[1].rfind("\t") + 1), "first");
}

TEST_F(LogTest, UnknownAndRecordModulesWriteNothing) {
  // Modules that take no text lines still return 0; only a format error gives 1.
  EXPECT_EQ(log_module(LOG_MOD_MSGDETAIL, 0, LOG_ERROR, 0, "no"), 0);
  EXPECT_EQ(log_module(1234, 0, LOG_ERROR, 0, "no"), 0);
  EXPECT_EQ(read("msgdetail"), "");
  EXPECT_FALSE(Sys_x_FileExists((root_ + "logs/DEFAULT").c_str()));
  EXPECT_STREQ(log_module_name(1234), "DEFAULT");
  EXPECT_STREQ(log_module_name(LOG_MOD_DISTRIBUTECLIENT), "distributeclient");
  EXPECT_EQ(log_channel_get(1234), nullptr);
  for (int module : {0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 2000, 3000, 4000, 5000,
                     6000, 7000, 8000}) {
    std::string name = log_module_name(module);
    EXPECT_TRUE(Sys_x_IsDir((root_ + "logs/" + name).c_str())) << name;
  }
}

TEST_F(LogTest, QueuedLineStampedBeforeMidnightGoesToTheNewDay) {
  g_now = kLastSecond;
  ASSERT_EQ(log_channel_open(log_channel_get(LOG_MOD_SENDMAIL)), 0);
  log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0, "before");
  // The writer must be finished before the jump is set: its date check also reads the clock and
  // would use up the jump meant for the next stamp.
  ASSERT_EQ(log_flush_all(10), 0);
  g_jump = kNewYear;  // after the stamp of the next line
  // Stamped 23:59:59, then the clock jumps. The writer's date check sees the new day and opens the
  // new file, so the line lands there with its old stamp.
  log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0, "late");
  log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0, "after");
  EXPECT_EQ(lines("sendmail"),
            std::vector<std::string>{"2026-12-31 23:59:59\t[0]\t[ERROR]\t[0]\tbefore"});
  EXPECT_EQ(lines("sendmail", "2027-01-01"),
            (std::vector<std::string>{"2026-12-31 23:59:59\t[0]\t[ERROR]\t[0]\tlate",
                                      "2027-01-01 00:00:01\t[0]\t[ERROR]\t[0]\tafter"}));
}

TEST_F(LogTest, DirectModeRollsOverToo) {
  log_set_direct(1);
  g_now = kLastSecond;
  ASSERT_EQ(log_channel_open(log_channel_get(LOG_MOD_XMPP)), 0);
  log_module(LOG_MOD_XMPP, 0, LOG_ERROR, 0, "old");
  g_now = kNewYear;
  // In direct mode the calling thread itself finds the changed date and reopens the file before
  // writing.
  log_module(LOG_MOD_XMPP, 0, LOG_ERROR, 0, "new");
  EXPECT_EQ(lines("xmpp").size(), 1u);
  EXPECT_EQ(lines("xmpp", "2027-01-01"),
            std::vector<std::string>{"2027-01-01 00:00:01\t[0]\t[ERROR]\t[0]\tnew"});
}

TEST_F(LogTest, ClosedOrUnopenableChannelDropsLines) {
  LogChannel *channel = log_channel_get(LOG_MOD_ARCHIVE);
  log_channel_close(channel);
  log_module(LOG_MOD_ARCHIVE, 0, LOG_ERROR, 0, "dropped");
  EXPECT_EQ(read("archive"), "");
  // A plain file where the module directory should be: the open fails.
  std::system(("rm -rf '" + root_ + "logs/archive'").c_str());
  // The name exists but is no directory, so making the directory fails and the open returns 1.
  std::ofstream(root_ + "logs/archive") << "x";
  EXPECT_EQ(log_channel_open(channel), 1);
  log_module(LOG_MOD_ARCHIVE, 0, LOG_ERROR, 0, "dropped");
  // The writer started in SetUp is still running, so a flush succeeds even though the channel has
  // no file.
  EXPECT_EQ(log_flush_all(10), 0);
}

TEST_F(LogTest, MessageDetailRecords) {
  std::string wide(2000, 'c');
  // The null channel is ignored. The tab in b must become a blank, c is cut from 2000 to 1023
  // characters and h to 24, and the null e must keep its empty column.
  log_message_detail(nullptr, 7, "a", "b\tB", wide.c_str(), "d", nullptr, "f", "g",
                     "hhhhhhhhhhhhhhhhhhhhhhhhhhhhhh", "i", -3, "k", 42);
  std::vector<std::string> got = lines("msgdetail");
  ASSERT_EQ(got.size(), 1u);
  std::vector<std::string> fields;
  std::stringstream s(got[0]);
  for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
  // Kind and time are columns 0 and 1, a to i are 2 to 10, and j, k and l are 11 to 13.
  ASSERT_EQ(fields.size(), 14u);
  EXPECT_EQ(fields[0], "7");
  EXPECT_EQ(fields[1], "1798700000");
  EXPECT_EQ(fields[3], "b B");
  EXPECT_EQ(fields[4], std::string(1023, 'c'));
  EXPECT_EQ(fields[6], "");
  EXPECT_EQ(fields[9], std::string(24, 'h'));
  EXPECT_EQ(fields[11], "-3");
  EXPECT_EQ(fields[12], "k");
  EXPECT_EQ(fields[13], "42");
}

TEST_F(LogTest, UserAccessLog) {
  std::string home = root_ + "users/bob";
  ASSERT_EQ(std::system(("mkdir -p '" + home + "'").c_str()), 0);
  struct Row {
    int protocol;
    const char *tag;
  };
  // 7 and -1 lie on either side of the known range 0 to 2.
  for (Row row : {Row{0, "SMTP"}, Row{1, "POP3"}, Row{2, "IMAP"}, Row{7, "NONE"}, Row{-1, "NONE"}})
    EXPECT_EQ(user_access_log_write(home.c_str(), "bob", "example.org", row.protocol, "%s login",
                                    row.tag),
              0);
  // No flush is needed: each call writes in this thread and closes the file before it returns.
  std::ifstream in(home + "/logs/bob@example.org2026-12-31.log", std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(),
            "2026-12-31 06:53:20\t[SMTP]\tSMTP login\r\n"
            "2026-12-31 06:53:20\t[POP3]\tPOP3 login\r\n"
            "2026-12-31 06:53:20\t[IMAP]\tIMAP login\r\n"
            "2026-12-31 06:53:20\t[NONE]\tNONE login\r\n"
            "2026-12-31 06:53:20\t[NONE]\tNONE login\r\n");
  EXPECT_EQ(user_access_log_write(nullptr, "bob", "example.org", 0, "x"), 1);
  EXPECT_EQ(user_access_log_write(home.c_str(), nullptr, "example.org", 0, "x"), 1);
  // The slash in the user name makes user_log_open return null, which comes back as 1.
  EXPECT_EQ(user_access_log_write(home.c_str(), "../bob", "example.org", 0, "x"), 1);
}

}  // namespace
