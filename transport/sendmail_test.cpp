// Outcomes of one delivery attempt on a real queue: a network-control pause
// puts the item back into mess without using up an attempt, a temporary
// remote failure defers it to rsnd, a success removes the file.
#include "transport/sendmail.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "transport/spool_test_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Code the fake returns. SetUp resets the call counter but not this, so a test sets it before it
// takes an item.
int g_remote_rc = 0;
int g_remote_calls = 0;

int fake_remote(SpoolQueue *, SpoolQueueItem *item, SpoolMessage *, const char *, const char *) {
  g_remote_calls++;
  // The pause is told twice, by the item's result and by the return code; other codes leave the
  // item's result untouched.
  if (g_remote_rc == ERR_NETCTL_CONTROLLED) spool_item_set_result(item, SPOOL_RESULT_PUSH_BACK);
  return g_remote_rc;
}

struct SendmailTest : ::testing::Test {
  SpoolTestDir dir;
  SpoolQueue *queue = nullptr;
  void SetUp() override {
    queue = spool_queue_create(dir.file("spool").c_str(), 3, 600, 16, 1);
    ASSERT_NE(queue, nullptr);
    // Zeroed first, so send_remote is the one hook that is replaced.
    SendmailHooks hooks{};
    hooks.send_remote = fake_remote;
    sendmail_set_hooks(&hooks);
    g_remote_calls = 0;
  }
  void TearDown() override {
    // Takes the fake out again, so that it does not stay installed for tests that run later in the
    // same process.
    sendmail_set_hooks(nullptr);
    spool_queue_destroy(queue);
  }
  std::string path(const SpoolQueueItem *item, const char *state = nullptr) {
    char buffer[SYS_MAX_PATH];
    EXPECT_EQ(spool_item_path(queue, item, buffer, sizeof buffer, state), 0);
    return buffer;
  }
  std::string commit() {
    SpoolQueueItem *item = spool_item_create(queue);
    // Copied before the item is handed to the queue; nothing here touches the item after the
    // commit.
    std::string name = item->file_name;
    // The stream is a temporary and closes at the end of this statement, so the file is fully
    // written before the commit.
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
  // The second round finds work only if the first one put the item back into mess.
  for (int round = 0; round < 2; round++) {
    ASSERT_EQ(sendmail_take_next(queue, 0, 1), 1);
    EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 1);
    EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_RSND), 0);
  }
  SpoolQueueItem *item = spool_queue_pop(queue, 1);
  ASSERT_NE(item, nullptr);
  // Had the two paused rounds counted as well, this would be 3.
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
  // The first mail stays deferred in rsnd, so this one is the only item in mess and the one taken
  // next. Its file is looked for by name in the whole spool, because the deferred mail still has a
  // file there.
  std::string name = commit();
  ASSERT_EQ(sendmail_take_next(queue, 0, 1), 1);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 0);
  bool found = false;
  for (auto &e : fs::recursive_directory_iterator(dir.file("spool")))
    if (e.path().filename() == name) found = true;
  EXPECT_FALSE(found);
}

}  // namespace
