/*
 * Runs the server's set-up, its whole main function and its argument builder inside one process,
 * against temporary directories. The fixture lays out a root and names it in the environment,
 * which has to happen before server_setup or server_main is called. Results are then read back
 * from files under that root, from the shutdown flags and from the semaphore of gateway slots.
 */
#include "core/server.h"

#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// A laid root in CORVANE_ROOT (settings file pointed elsewhere).
class ServerRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/server_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ + "/root/";
    // The empty entry comes first because it makes the root itself, without which the other mkdir
    // calls would fail. Names are appended directly, so root_ must keep its final slash.
    for (const char *d : {"", "conf", "logs", "spool", "temp", "locks", "control"})
      mkdir((root_ + d).c_str(), 0755);
    setenv("CORVANE_ROOT", root_.c_str(), 1);
    setenv("CORVANE_SETTINGS", (base_ + "/no-settings").c_str(), 1);
    // Words in this variable would be added to the server's arguments, so a value from the
    // caller's shell must not reach the tests.
    unsetenv("MAIL_CMD_LINE");
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + base_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison.
  std::string read(const std::string &relative) {
    std::ifstream in(root_ + relative);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool exists(const std::string &relative) { return access((root_ + relative).c_str(), F_OK) == 0; }

  std::string base_, root_;
};

TEST_F(ServerRoot, StopRequestedDuringStartEndsAfterStartCompletes) {
  server_request_stop();  // before set-up: must survive it
  char arg0[] = "corvane";
  char *argv[] = {arg0, nullptr};
  // With the stop already requested, server_main can return on this thread; no second thread is
  // needed to end it.
  ASSERT_EQ(server_main(1, argv), 0);
  EXPECT_TRUE(server_stop_requested());
  EXPECT_TRUE(server_shutdown_done());
  ASSERT_EQ(log_flush_all(5), 0);
  std::string log;
  {
    // The log's name carries the local date: year 124, month 2 and day 5 in struct tm give
    // "system2024-03-05.log".
    char day[32];
    struct tm t;
    Sys_x_LocalTime(Sys_x_NowMs() / 1000, &t);
    snprintf(day, sizeof day, "%d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    log = read(std::string("logs/system/system") + day + ".log");
  }
  size_t started = log.find("Start all services successfully!");
  size_t stopping = log.find("start to shutdown all services ...");
  ASSERT_NE(started, std::string::npos) << log;
  // Needed beside the order check below: npos is the largest size_t, so a missing shutdown line
  // would still pass as later than the start line.
  EXPECT_NE(stopping, std::string::npos);
  EXPECT_LT(started, stopping);
  EXPECT_EQ(read("control/.processid"), std::to_string(getpid()));
  EXPECT_STREQ(server_root_dir(), root_.c_str());
  for (const char *made : {"locks/inout", "spool/message", "spool/distribute", "logs/java", "siglock"})
    EXPECT_TRUE(exists(made)) << made;
}

TEST_F(ServerRoot, SetUpMakesGatewaySlotsAndWatchesTheShutdownMarker) {
  // The unnamed stream closes at the end of this statement, so the settings are complete on disk
  // before server_setup reads them.
  std::ofstream(root_ + "conf/server.xml")
      << "<CORVANE><SENDMAIL><SMAIL_REMOTEGATEWAY_MAX_CONCURRENCE>2"
         "</SMAIL_REMOTEGATEWAY_MAX_CONCURRENCE></SENDMAIL></CORVANE>";
  ASSERT_EQ(server_setup(), 0);
  // Two remote-gateway slots and no third.
  SysHandle slots = server_remote_gateway_slots();
  ASSERT_NE(slots, nullptr);
  EXPECT_EQ(Sys_x_WaitSemaphore(slots, 0), 0);
  EXPECT_EQ(Sys_x_WaitSemaphore(slots, 0), 0);
  // Both slots are still held here, so the third wait must report failure instead of blocking.
  EXPECT_NE(Sys_x_WaitSemaphore(slots, 0), 0);

  // This look finds no marker and its answer is remembered. Passing true looks again, while false
  // returns the remembered answer even after the file appears.
  EXPECT_FALSE(server_shutdown_marker(true));
  std::ofstream(root_ + "control/.shutdown") << "";
  EXPECT_FALSE(server_shutdown_marker(false));  // the last look is reused
  EXPECT_TRUE(server_shutdown_marker(true));
  server_cleanup();
  EXPECT_FALSE(exists("control/.shutdown"));
  EXPECT_FALSE(server_shutdown_marker(true));
}

TEST(ServerArgs, ProcessArgumentsThenMailCmdLineWords) {
  char dir[] = "/tmp/server_args_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  setenv("CORVANE_SETTINGS", (std::string(dir) + "/none").c_str(), 1);
  // The leading, doubled and trailing spaces must not produce empty words: two process arguments
  // plus "-a" and "b" make 4, with a null entry after them.
  setenv("MAIL_CMD_LINE", "  -a  b ", 1);
  char a0[] = "corvane", a1[] = "x";
  char *argv[] = {a0, a1, nullptr};
  int count = 0;
  StrArray args = server_build_args(2, argv, &count);
  ASSERT_NE(args, nullptr);
  ASSERT_EQ(count, 4);
  EXPECT_STREQ(args[0], "corvane");
  EXPECT_STREQ(args[1], "x");
  EXPECT_STREQ(args[2], "-a");
  EXPECT_STREQ(args[3], "b");
  EXPECT_EQ(args[4], nullptr);
  strarr_free(args);
  unsetenv("MAIL_CMD_LINE");
  args = server_build_args(2, argv, &count);
  EXPECT_EQ(count, 2);
  strarr_free(args);
  rmdir(dir);
}

}  // namespace
