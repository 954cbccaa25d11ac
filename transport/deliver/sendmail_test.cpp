// Outcomes of one delivery attempt on a real queue: a network-control pause
// puts the item back into mess without using up an attempt, a temporary
// remote failure defers it to rsnd, a success removes the file, and the
// once-per-message filter steps are not repeated by a retry.
#include "transport/deliver/sendmail.h"

#include "core/mailbox.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "transport/spool/spool_test_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace fs = std::filesystem;

namespace {

int g_remote_rc = 0;
int g_remote_calls = 0;

int fake_remote(SpoolQueue *, SpoolQueueItem *item, SpoolMessage *, const char *, const char *) {
  g_remote_calls++;
  if (g_remote_rc == ERR_NETCTL_CONTROLLED) spool_item_set_result(item, SPOOL_RESULT_PUSH_BACK);
  return g_remote_rc;
}

struct SendmailTest : ::testing::Test {
  SpoolTestDir dir;
  SpoolQueue *queue = nullptr;
  void SetUp() override {
    queue = spool_queue_create(dir.file("spool").c_str(), 3, 600, 16, 1);
    ASSERT_NE(queue, nullptr);
    SendmailOps hooks{};
    hooks.send_remote = fake_remote;
    sendmail_set_ops(&hooks);
    g_remote_calls = 0;
  }
  void TearDown() override {
    sendmail_set_ops(nullptr);
    spool_queue_destroy(queue);
  }
  std::string path(const SpoolQueueItem *item, const char *state = nullptr) {
    char buffer[SYS_MAX_PATH];
    EXPECT_EQ(spool_item_path(queue, item, buffer, sizeof buffer, state), 0);
    return buffer;
  }
  std::string commit() {
    SpoolQueueItem *item = spool_item_create(queue);
    std::string name = item->file_name;
    std::ofstream(path(item), std::ios::binary)
        << "h;127.0.0.1;d.test;127.0.0.1;date;test\r\nd.test\r\nX1\r\nMAIL FROM:<s@d.test>\r\n"
           "RCPT TO:<r@remote.test>\r\n<<MAIL-DATA>>\r\nSubject: t\r\n\r\nbody\r\n";
    EXPECT_EQ(spool_queue_commit(queue, item, nullptr, nullptr, 0, 0), 0);
    return name;
  }
};

TEST_F(SendmailTest, PauseRequeuesWithoutUsingAnAttempt) {
  g_remote_rc = ERR_NETCTL_CONTROLLED;
  commit();
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(sendmail_take_next(queue, 0, 1), 1);
    EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 1);
    EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_RSND), 0);
  }
  SpoolQueueItem *item = spool_queue_pop(queue, 1);
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->attempts, 1);  // only this pop counted
  EXPECT_TRUE(fs::exists(path(item)));
  EXPECT_EQ(g_remote_calls, 2);
  spool_item_free(queue, item);
}

TEST_F(SendmailTest, FailureDefersAndSuccessRemoves) {
  g_remote_rc = ERR_TIMEOUT;
  commit();
  ASSERT_EQ(sendmail_take_next(queue, 0, 1), 1);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_RSND), 1);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 0);

  g_remote_rc = 0;
  std::string name = commit();
  ASSERT_EQ(sendmail_take_next(queue, 0, 1), 1);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 0);
  bool found = false;
  for (auto &e : fs::recursive_directory_iterator(dir.file("spool")))
    if (e.path().filename() == name) found = true;
  EXPECT_FALSE(found);
}

// The filter steps that must run once per message: a retry after one of
// two remote recipients failed runs neither the send filters nor the send
// monitor again.
std::map<std::string, int> g_sends;
int g_filter_runs = 0, g_monitor_runs = 0;

int second_fails_once(SpoolQueue *, SpoolQueueItem *, SpoolMessage *m, const char *rcpt,
                      const char *) {
  int n = ++g_sends[rcpt];
  if (std::string(rcpt) == "r2@remote.test" && n == 1) return ERR_TIMEOUT;
  m->dirty = 1;  // as the SMTP client marks a sent recipient of several
  return 0;
}
int count_filters(const DeliverFilterContext *, SpoolMessage *, const UserInfo *) {
  return ++g_filter_runs, 0;
}
int count_monitors(const DeliverFilterContext *, SpoolMessage *, const UserInfo *, int send) {
  EXPECT_EQ(send, 1);
  return ++g_monitor_runs, 0;
}
// The retry at once, back into mess.
void retry_now(SpoolQueue *queue, SpoolQueueItem *item) {
  EXPECT_EQ(spool_queue_push(queue, item, 0), 0);
}

TEST_F(SendmailTest, FilterStepsRunOncePerMessageAcrossAttempts) {
  struct ConfigBack {
    std::shared_ptr<const ServerConfig> saved = server_config();
    ~ConfigBack() { server_config_publish(saved); }
  } config_back;
  auto config = std::make_shared<ServerConfig>(*config_back.saved);
  config->sendmail.relay_enable_system_filter = true;
  server_config_publish(config);
  SendmailOps hooks{};
  hooks.send_remote = second_fails_once;
  hooks.retry_or_bounce = retry_now;
  hooks.run_send_filters = count_filters;
  hooks.run_monitor = count_monitors;
  sendmail_set_ops(&hooks);
  g_sends.clear();
  g_filter_runs = g_monitor_runs = 0;
  SpoolQueueItem *item = spool_item_create(queue);
  std::ofstream(path(item), std::ios::binary)
      << "h;127.0.0.1;d.test;127.0.0.1;date;test\r\nd.test\r\nX2\r\nMAIL FROM:<s@d.test>\r\n"
         "RCPT TO:<r1@remote.test>\r\nRCPT TO:<r2@remote.test>\r\n<<MAIL-DATA>>\r\n"
         "To: r1@remote.test\r\nSubject: t\r\n\r\nbody\r\n";
  ASSERT_EQ(spool_queue_commit(queue, item, nullptr, nullptr, 0, 0), 0);
  for (int attempt = 0; attempt < 2; attempt++) ASSERT_EQ(sendmail_take_next(queue, 0, 1), 1);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 0);
  EXPECT_EQ(g_sends, (std::map<std::string, int>{{"r1@remote.test", 1}, {"r2@remote.test", 2}}));
  EXPECT_EQ(g_filter_runs, 1);
  EXPECT_EQ(g_monitor_runs, 1);
}

}  // namespace

// The delivery threads' life: N threads take the indexes 00 .. N-1, each
// writes its three life lines, and the stop bit ends them all.
TEST(SendmailThreads, IndexesLifeLinesAndStop) {
  SpoolTestDir dir;
  ASSERT_FALSE(dir.path().empty());
  std::string root = dir.path() + "/";
  log_set_root(root.c_str());
  log_set_direct(1);
  LogChannel *channel = log_channel_get(LOG_MOD_SENDMAIL);
  ASSERT_EQ(log_channel_open(channel), 0);
  SpoolQueue *queue = spool_queue_create(dir.file("spool").c_str(), 3, 600, 16, 1);
  ASSERT_NE(queue, nullptr);
  SpoolQueue *saved_queue = spool_queue_global();
  spool_queue_set_global(queue);
  auto saved = server_config();
  auto config = std::make_shared<ServerConfig>(*saved);
  constexpr int kThreads = 4;
  config->sendmail.max_threads = kThreads;
  // Lines written by the thread that logs them: the log is read right after
  // the threads end, before a writer thread would have caught up.
  config->general.log_directly = true;
  server_config_publish(config);

  ASSERT_EQ(sendmail_module_start(), 0);
  SendmailState state{};
  for (int i = 0; i < 100 && sendmail_running_threads() < kThreads; i++) Sys_x_SleepMs(50);
  ASSERT_EQ(sendmail_state_get(&state), 0);
  EXPECT_EQ(state.running, kThreads);
  EXPECT_EQ(state.flags & SENDMAIL_STATE_STOP, 0u);
  sendmail_module_stop();
  // Every thread ended within its wait: the block is gone.
  EXPECT_EQ(sendmail_running_threads(), 0);
  EXPECT_EQ(sendmail_state_get(&state), ERR_NOT_LOCKED);

  std::string log;
  for (auto &e : fs::directory_iterator(root + "logs/" + log_module_name(LOG_MOD_SENDMAIL)))
    log += spool_test_read(e.path().string());
  for (int i = 0; i < kThreads; i++) {
    char index[8];
    snprintf(index, sizeof index, "[%02d]", i);
    for (auto [code, word] : {std::pair{102, "started"}, {103, "exiting"}, {104, "stopped"}}) {
      std::string line = "[" + std::to_string(code) + "]\tSENDMAIL thread " + index + " " + word;
      EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
  }
  EXPECT_EQ(log.find("SENDMAIL thread [04]"), std::string::npos);

  log_channel_close(channel);
  server_config_publish(saved);
  spool_queue_set_global(saved_queue);
  spoolmsg_set_ops(nullptr);
  mailbox_set_copy_submitter(nullptr);
  spool_queue_destroy(queue);
}
