// Spool queue transitions over a real directory tree: commit, pop, defer at
// and below the limit, requeue, removal, freezing, listing and deletion for
// the control server, and the reload of a tree left by an earlier run.
#include "transport/spool/spool_queue.h"

#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"
#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_test_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

std::string spool_file(const char *rcpt) {
  return std::string("h;127.0.0.1;d.test;127.0.0.1;date;test\r\nd.test\r\nX1\r\n"
                     "MAIL FROM:<s@d.test>\r\nRCPT TO:<") +
         rcpt + ">\r\n<<MAIL-DATA>>\r\nSubject: t\r\n\r\nbody\r\n";
}

struct QueueTest : ::testing::Test {
  SpoolTestDir dir;
  SpoolQueue *queue = nullptr;
  std::string spool() const { return dir.file("spool"); }
  void open(int max_retry = 3, int fan_out = 2) {
    queue = spool_queue_create(spool().c_str(), max_retry, 600, 16, fan_out);
    ASSERT_NE(queue, nullptr);
  }
  void TearDown() override { spool_queue_destroy(queue); }

  std::string path(const SpoolQueueItem *item, const char *state = nullptr) {
    char buffer[SYS_MAX_PATH];
    EXPECT_EQ(spool_item_path(queue, item, buffer, sizeof buffer, state), 0);
    return buffer;
  }
  // The writer protocol: create (the file is made in mess, marked as being
  // written), write it in place, commit (the mark goes).
  SpoolQueueItem *commit(const std::string &content) {
    SpoolQueueItem *item = spool_item_create(queue);
    EXPECT_NE(item, nullptr);
    EXPECT_STREQ(item->state, SPOOL_STATE_MESS);
    EXPECT_EQ(Sys_x_IsPending(path(item).c_str()), 1);
    std::ofstream(path(item), std::ios::binary) << content;
    EXPECT_EQ(spool_queue_commit(queue, item, nullptr, nullptr, 0, 0), 0);
    EXPECT_EQ(Sys_x_IsPending(path(item).c_str()), 0);
    EXPECT_EQ(item->pending, 0);
    return item;
  }
  std::string slog(const SpoolQueueItem *item) { return spool_test_read(path(item, SPOOL_STATE_SLOG)); }
};

TEST_F(QueueTest, CommitPopDeferRequeueRemove) {
  open(2);
  SpoolQueueItem *item = commit(spool_file("a@d.test"));
  std::string temp = path(item, SPOOL_STATE_TEMP);
  EXPECT_STREQ(item->state, SPOOL_STATE_MESS);
  EXPECT_TRUE(fs::exists(path(item)));
  EXPECT_FALSE(fs::exists(temp));
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 1);
  EXPECT_TRUE(str_ends_with_nocase(item->file_name, "_qz"));

  // Pop: attempt 1, queue empty again.
  ASSERT_EQ(spool_queue_pop(queue, 1), item);
  EXPECT_EQ(item->attempts, 1);
  EXPECT_GT(item->last_attempt, 0);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 0);
  EXPECT_EQ(spool_item_exists(queue, item), 0);

  // Defer below the limit: to rsnd, the attempt recorded in slog.
  std::string mess_path = path(item);
  ASSERT_EQ(spool_queue_defer(queue, item), 0);
  EXPECT_STREQ(item->state, SPOOL_STATE_RSND);
  EXPECT_FALSE(fs::exists(mess_path));
  EXPECT_TRUE(fs::exists(path(item)));
  EXPECT_EQ(slog(item), "[PeekTime] " + std::to_string(item->last_attempt) + "\r\n");
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_RSND), 1);

  // Not due yet; once due it goes to mess while its file stays in rsnd.
  EXPECT_EQ(spool_queue_requeue_due(queue), 0);
  item->last_attempt -= 601;
  EXPECT_EQ(spool_queue_requeue_due(queue), 1);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_RSND), 0);
  ASSERT_EQ(spool_queue_pop(queue, 1), item);
  EXPECT_EQ(item->attempts, 2);
  EXPECT_TRUE(fs::exists(path(item, SPOOL_STATE_RSND)));
  EXPECT_TRUE(spool_item_retries_exhausted(queue, item));

  // Defer at the limit: refused, nothing moves.
  EXPECT_EQ(spool_queue_defer(queue, item), ERR_SPOOL_MAX_RETRY);
  EXPECT_TRUE(fs::exists(path(item)));
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_RSND), 0);

  // Remove twice: the second removal touches nothing, not even a new file
  // that took the same path.
  std::string file = path(item);
  EXPECT_EQ(spool_item_remove_files(queue, item, 0), 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(path(item, SPOOL_STATE_SLOG)));
  std::ofstream(file) << "x";
  EXPECT_EQ(spool_item_remove_files(queue, item, 0), 0);
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(spool_item_exists(queue, item), 0);
  fs::remove(file);
  EXPECT_EQ(spool_item_exists(queue, item), ERR_MESSAGE_FILE_MISSING);
  spool_item_free(queue, item);
}

TEST_F(QueueTest, EmptyPopWaitsAndFreezeKeepsTheFile) {
  open();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(spool_queue_pop(queue, 1), nullptr);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  SpoolQueueItem *item = commit(spool_file("a@d.test"));
  ASSERT_EQ(spool_queue_pop(queue, 1), item);
  ASSERT_EQ(spool_item_remove_files(queue, item, 1), 0);
  EXPECT_STREQ(item->state, SPOOL_STATE_FROZ);
  EXPECT_TRUE(fs::exists(path(item)));
  EXPECT_FALSE(fs::exists(path(item, SPOOL_STATE_MESS)));
  spool_item_free(queue, item);
}

TEST_F(QueueTest, CommitFailureLeavesTheItemUnqueued) {
  open();
  // The writer never wrote the file, or renamed another file onto it (that
  // one may not be durable, and nothing would show it was not whole).
  struct {
    const char *name;
    bool replace;
  } cases[] = {{"nothing written", false}, {"renamed onto", true}};
  for (const auto &c : cases) {
    SpoolQueueItem *item = spool_item_create(queue);
    ASSERT_NE(item, nullptr);
    std::string file = path(item);
    if (c.replace) {
      std::ofstream(file + ".other") << spool_file("a@d.test");
      fs::rename(file + ".other", file);
    }
    EXPECT_EQ(spool_queue_commit(queue, item, nullptr, nullptr, 0, 0), ERR_FILE_WRITE) << c.name;
    EXPECT_EQ(item->pending, 1) << c.name;
    EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 0) << c.name;
    EXPECT_EQ(spool_item_remove_files(queue, item, 0), 0);
    EXPECT_FALSE(fs::exists(file)) << c.name;
    spool_item_free(queue, item);
  }

  // A file written elsewhere and moved in by a mover that refuses.
  SpoolQueueItem *item = spool_item_create(queue);
  fs::remove(path(item));
  item->pending = 0;
  item->state = SPOOL_STATE_TEMP;
  std::ofstream(path(item)) << spool_file("a@d.test");
  auto refuse = [](void *, const char *, const char *) { return int(ERR_FILE_MOVE); };
  EXPECT_EQ(spool_queue_commit(queue, item, nullptr, refuse, 0, 0), ERR_FILE_MOVE);
  EXPECT_STREQ(item->state, SPOOL_STATE_TEMP);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 0);
  EXPECT_EQ(spool_item_remove_files(queue, item, 0), 0);
  EXPECT_FALSE(fs::exists(path(item)));
  spool_item_free(queue, item);
}

TEST_F(QueueTest, ListAndDeleteForTheControlServer) {
  open();
  SpoolQueueItem *match = commit(spool_file("alice@d.test"));
  commit("not a spool file\r\n");
  commit(spool_file("bob@d.test"));
  int count = 10, total = 0;
  char *text = spool_queue_list(queue, SPOOL_LIST_MESS, 0, &count, &total, "alice.*", nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(total, 3);
  std::string listing = text;
  Sys_x_Free(text);
  // One line for alice, none for the unloadable file, an empty one for bob.
  ASSERT_EQ(listing.find(std::string(match->file_name)) , path(match).size() - strlen(match->file_name));
  EXPECT_EQ(listing.substr(listing.size() - 4), "\r\n\r\n");
  EXPECT_EQ(listing.find("bob@"), std::string::npos);
  EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 2);

  // A page of one starting after the first position.
  count = 1;
  text = spool_queue_list(queue, SPOOL_LIST_MESS, 1, &count, &total, nullptr, nullptr);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(count, 1);
  Sys_x_Free(text);

  // Delete by name ignoring case: only that one goes.
  std::string name = match->file_name, file = path(match);
  for (char &c : name) c = char(toupper(c));
  EXPECT_EQ(spool_queue_delete_entry(queue, SPOOL_LIST_MESS, name.c_str(), nullptr, nullptr), 1);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 2);
  EXPECT_EQ(spool_queue_delete_entry(queue, SPOOL_LIST_MESS, name.c_str(), nullptr, nullptr), 0);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 2);
  // A name that is no queued file deletes nothing, whatever the patterns
  // say: a path or a near miss never reaches the files.
  for (const char *other : {"none", "../../mess/x", "*"})
    EXPECT_EQ(spool_queue_delete_entry(queue, SPOOL_LIST_MESS, other, ".*", ".*"), 0) << other;
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 2);
  // By From pattern without a name (the unloadable one is passed over).
  EXPECT_EQ(spool_queue_delete_entry(queue, SPOOL_LIST_MESS, nullptr, nullptr, "^s@d"), 1);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 1);
}

TEST_F(QueueTest, ReloadKeepsMessAndRsndWithAttempts) {
  open(5);
  SpoolQueueItem *waiting = commit(spool_file("a@d.test"));
  std::string waiting_name = waiting->file_name;
  SpoolQueueItem *failed = commit(spool_file("b@d.test"));
  ASSERT_NE(spool_queue_pop(queue, 1), nullptr);
  ASSERT_NE(spool_queue_pop(queue, 1), nullptr);
  ASSERT_EQ(spool_queue_defer(queue, failed), 0);
  spool_queue_requeue_due(queue);
  failed->last_attempt -= 601;
  spool_queue_requeue_due(queue);
  ASSERT_EQ(spool_queue_pop(queue, 1), failed);
  ASSERT_EQ(spool_queue_defer(queue, failed), 0);
  EXPECT_EQ(failed->attempts, 2);
  // waiting was taken but the process "ends" before it is handled; put it back.
  spool_queue_push(queue, waiting, 0);
  // Left-overs of a crash: a file still being written (whole or not, it was
  // never committed), an uncommitted temp file of an earlier version, a
  // rewrite copy beside its original, and a copy whose original is gone.
  std::vector<std::string> unfinished;
  for (const std::string &text : {std::string("half"), spool_file("d@d.test")}) {
    SpoolQueueItem *writing = spool_item_create(queue);
    std::ofstream(path(writing), std::ios::binary) << text;
    unfinished.push_back(path(writing));
    spool_item_free(queue, writing);
  }
  std::string temp_file = path(waiting, SPOOL_STATE_TEMP);
  std::ofstream(temp_file) << "half";
  std::ofstream(path(waiting) + ".flush") << "stale copy";
  std::string lone = path(waiting, SPOOL_STATE_MESS);
  lone.replace(lone.size() - strlen(waiting->file_name), std::string::npos, "9_9_qz");
  std::ofstream(lone + ".flush") << spool_file("c@d.test");
  std::string failed_name = failed->file_name;
  spool_queue_destroy(queue);
  queue = nullptr;

  open(5);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 2);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_RSND), 1);
  EXPECT_FALSE(fs::exists(temp_file));
  for (const std::string &file : unfinished) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(fs::exists(lone));
  EXPECT_FALSE(fs::exists(lone + ".flush"));
  EXPECT_EQ(spool_test_read(lone), spool_file("c@d.test"));
  int count = 10, total = 0;
  char *text = spool_queue_list(queue, SPOOL_LIST_RSND, 0, &count, &total, nullptr, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find(failed_name), std::string::npos);
  Sys_x_Free(text);
  // The rsnd item kept its two attempts and is not due yet.
  EXPECT_EQ(spool_queue_requeue_due(queue), 0);
  std::string names;
  for (int i = 0; i < 2; i++) {
    SpoolQueueItem *item = spool_queue_pop(queue, 1);
    ASSERT_NE(item, nullptr);
    names += item->file_name;
    EXPECT_EQ(spool_test_read(path(item)).rfind("h;127", 0), 0u) << "stale copy won";
    spool_item_free(queue, item);
  }
  EXPECT_NE(names.find(waiting_name), std::string::npos);
}

// Footer writers of the fake upper layer: one appends the footers, one
// fails after writing half a copy.
int append_footer(const char *source, const char *target, const char *plain, const char *html) {
  std::ofstream(target, std::ios::binary) << spool_test_read(source) << "[" << (plain ? plain : "")
                                          << "|" << (html ? html : "") << "]";
  return 0;
}
int failing_footer(const char *, const char *target, const char *, const char *) {
  std::ofstream(target) << "half";
  return ERR_FILE_WRITE;
}

TEST_F(QueueTest, FootersAreAddedOnceAndOnlyWhenTheCopyIsSafe) {
  open();
  std::string text = spool_file("a@d.test");
  SpoolQueueItem *item = commit(text);
  ASSERT_EQ(spool_item_set_footers(item, "plain", "html"), 0);

  spool_queue_set_footer_hook(failing_footer);
  ASSERT_EQ(spool_queue_pop(queue, 1), item);
  EXPECT_EQ(spool_test_read(path(item)), text);
  EXPECT_FALSE(fs::exists(path(item) + ".flush"));
  EXPECT_STREQ(item->footer_plain, "plain");

  spool_queue_set_footer_hook(append_footer);
  spool_queue_push(queue, item, 0);
  ASSERT_EQ(spool_queue_pop(queue, 1), item);
  EXPECT_EQ(spool_test_read(path(item)), text + "[plain|html]");
  EXPECT_FALSE(fs::exists(path(item) + ".flush"));
  EXPECT_EQ(item->footer_plain, nullptr);
  EXPECT_EQ(item->footer_html, nullptr);
  spool_queue_push(queue, item, 0);
  ASSERT_EQ(spool_queue_pop(queue, 1), item);
  EXPECT_EQ(spool_test_read(path(item)), text + "[plain|html]");
  spool_queue_set_footer_hook(nullptr);
  spool_item_remove_files(queue, item, 0);
  spool_item_free(queue, item);
}

// Writers and delivery threads at once: every committed item is taken
// exactly once and the counts end at zero.
TEST_F(QueueTest, ConcurrentWritersAndTakers) {
  open();
  constexpr int kWriters = 4, kPerWriter = 40, kTakers = 3;
  std::atomic<int> taken{0};
  std::mutex names_mutex;
  std::set<std::string> names;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++)
    threads.emplace_back([&] {
      for (int i = 0; i < kPerWriter; i++) {
        SpoolQueueItem *item = spool_item_create(queue);
        char file[SYS_MAX_PATH];
        ASSERT_EQ(spool_item_path(queue, item, file, sizeof file, nullptr), 0);
        std::ofstream(file, std::ios::binary) << spool_file("a@d.test");
        ASSERT_EQ(spool_queue_commit(queue, item, nullptr, nullptr, 0, i % 2), 0);
      }
    });
  for (int t = 0; t < kTakers; t++)
    threads.emplace_back([&] {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (taken.load() < kWriters * kPerWriter && std::chrono::steady_clock::now() < deadline) {
        SpoolQueueItem *item = spool_queue_pop(queue, 1);
        if (!item) continue;
        taken++;
        {
          std::lock_guard<std::mutex> lock(names_mutex);
          EXPECT_TRUE(names.insert(item->file_name).second) << item->file_name;
        }
        EXPECT_EQ(spool_item_remove_files(queue, item, 0), 0);
        spool_item_free(queue, item);
      }
    });
  for (auto &t : threads) t.join();
  EXPECT_EQ(taken.load(), kWriters * kPerWriter);
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 0);
  EXPECT_EQ(spool_queue_pop(queue, 0), nullptr);
}

TEST_F(QueueTest, ResendThreadRequeuesDueItems) {
  auto config = std::make_shared<ServerConfig>(*server_config());
  config->queue.arena_scan_interval = 1;
  server_config_publish(config);
  open();
  SpoolQueueItem *item = commit(spool_file("a@d.test"));
  ASSERT_EQ(spool_queue_pop(queue, 1), item);
  item->last_attempt -= 700;
  ASSERT_EQ(spool_queue_defer(queue, item), 0);
  // The thread scans every step (2 s) with an interval of 1.
  SpoolQueueItem *again = spool_queue_pop(queue, 6);
  EXPECT_EQ(again, item);
  config = std::make_shared<ServerConfig>();
  config_set_defaults(*config);
  server_config_publish(config);
  if (again) spool_item_free(queue, again);
}

TEST_F(QueueTest, FanOutBounds) {
  open(3, 1);
  EXPECT_TRUE(fs::is_directory(spool() + "/0/0/mess"));
  EXPECT_FALSE(fs::exists(spool() + "/1"));
  for (int i = 0; i < 5; i++) {
    SpoolQueueItem *item = spool_item_create(queue);
    EXPECT_EQ(item->d1 + item->d2, 0);
    spool_item_free(queue, item);
  }
  spool_queue_destroy(queue);
  queue = nullptr;
  open(3, 40);
  EXPECT_TRUE(fs::is_directory(spool() + "/31/31/froz"));
  EXPECT_FALSE(fs::exists(spool() + "/32"));
}

}  // namespace
