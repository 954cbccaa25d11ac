// Storing a prepared message file into a mailbox.
#include "core/mailbox.h"

#include "core/group.h"
#include "core/mail_preamble.h"
#include "core/path_root.h"
#include "foundation/sys/err.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Stores of several threads tell of their messages at once.
std::mutex g_calls_mutex;
std::vector<std::pair<int, std::string>> g_calls;
void record_call(int number, const char *text) {
  std::lock_guard<std::mutex> lock(g_calls_mutex);
  g_calls.emplace_back(number, text);
}

class MailboxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)namedlock_init();
    std::string templ = (fs::temp_directory_path() / "corvane-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    home_ = dir_ + "/d.test/u/";
    fs::create_directories(home_ + "Maildir/Sent");
    MailboxStoreOps hooks{record_call};
    mailbox_store_set_ops(&hooks);
    g_calls.clear();
  }
  void TearDown() override {
    mailbox_store_set_ops(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string prepared(const std::string &data) {
    std::string p = dir_ + "/prepared" + std::to_string(n_++);
    std::ofstream(p, std::ios::binary) << data;
    return p;
  }
  std::string dir_, home_;
  int n_ = 0;
};

TEST_F(MailboxStoreTest, StoresIntoNewOrFolderWithBookkeeping) {
  struct Case {
    const char *folder;
    const char *target;
  } cases[] = {{nullptr, "new"}, {"Sent", "Sent"}, {"../escape", "new"}, {"Missing", "new"}};
  int64_t total = 0;
  int count = 0;
  for (const Case &c : cases) {
    std::string data = std::string(30, 'p') + "message " + std::to_string(count);
    std::string file = prepared(data);
    std::string name;
    ASSERT_EQ(mailbox_store_message("u", "d.test", home_.c_str(), nullptr, file.c_str(), c.folder,
                                    &name), 0);
    EXPECT_FALSE(fs::exists(file));  // the prepared file is gone only after the store
    std::ifstream in(home_ + "Maildir/" + c.target + "/" + name, std::ios::binary);
    std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, data) << c.target;
    ASSERT_EQ(g_calls.size(), size_t(count + 1));
    EXPECT_EQ(g_calls.back().first, 0);
    EXPECT_EQ(g_calls.back().second, std::string("u@d.test\t") + c.target + "\t" + name);
    total += int64_t(data.size());
    count++;
  }
  EXPECT_TRUE(fs::is_empty(home_ + "Maildir/tmp"));
  int64_t bytes = 0, msgs = 0;
  ASSERT_EQ(mailbox_used_space_read(home_.c_str(), &bytes, &msgs, 1), 0);
  EXPECT_EQ(bytes, total);
  EXPECT_EQ(msgs, count);
}

// Only a stored name's "@" separates fields; the recipient of a sent
// message keeps its own.
TEST_F(MailboxStoreTest, NoticeTexts) {
  mailstore_notify_add("u", "d.test", "new@f1");
  mailstore_notify_remove("u", "d.test", "Sent@f2");
  mailstore_notify_sent("u", "d.test", "far@remote.test");
  mailstore_notify_sent("u", "d.test", nullptr);  // nothing to tell
  const std::vector<std::pair<int, std::string>> want = {
      {0, "u@d.test\tnew\tf1"}, {1, "u@d.test\tSent\tf2"}, {2, "u@d.test\tfar@remote.test"}};
  EXPECT_EQ(g_calls, want);
}

TEST_F(MailboxStoreTest, MissingFileChangesNothing) {
  std::string name;
  EXPECT_NE(mailbox_store_message("u", "d.test", home_.c_str(), nullptr, (dir_ + "/none").c_str(),
                                  nullptr, &name),
            0);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(fs::is_empty(home_ + "Maildir/new"));
}

struct Submitted {
  std::string recipient, sender, group_address;
  int64_t offset;
  std::string data;  // the file's bytes from offset on, read at submission
};
std::vector<Submitted> g_submitted;
std::string g_refuse;  // a recipient whose copy fails

int record_submit(const char *path, const char *local_id, const char *domain, const char *sender,
                  const char *recipient, int64_t offset, int group, const char *group_address) {
  EXPECT_STREQ(local_id, "S1");
  EXPECT_STREQ(domain, "d.test");
  EXPECT_EQ(group, 1);
  std::ifstream in(path, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  g_submitted.push_back({recipient, sender, group_address, offset,
                         data.size() >= size_t(offset) ? data.substr(size_t(offset)) : ""});
  return g_refuse == recipient ? -10 : 0;
}

TEST_F(MailboxStoreTest, GroupCopiesAndTheGroupsOwnCopy) {
  GroupRecord group;
  group.address = "g@d.test";
  // The recipient itself (any case) and the group's address take no copy.
  for (const char *m : {"a@d.test", "U@D.test", "b@d.test", "g@d.test", "A@d.test"}) {
    std::string text = m;
    group.members.push_back({text.substr(0, text.find('@')), text.substr(text.find('@') + 1)});
  }
  struct Case {
    MailboxCopySubmit submit;
    const char *refuse;
    bool remain;
    bool stored;  // the group's own mailbox keeps the message
  } cases[] = {
      {record_submit, "", false, false},
      {record_submit, "", true, true},
      // a copy that cannot be queued keeps the message instead of losing it
      {record_submit, "b@d.test", false, true},
      // no submitter installed: no copies, the message is kept
      {nullptr, "", false, true},
  };
  fs::create_directories(home_ + "Maildir/new");
  int stored_count = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.refuse) + (c.remain ? " remain" : "") + (c.submit ? "" : " null"));
    g_submitted.clear();
    g_refuse = c.refuse;
    mailbox_set_copy_submitter(c.submit);
    std::string data = std::string(30, 'p') + "Return-Path: <s@x.test>\r\nbody";
    std::string file = prepared(data);
    MailboxCopyList copies{&group, "u@d.test", "s@x.test", "S1", "d.test", 30, c.remain};
    std::string name = "unset";
    ASSERT_EQ(mailbox_store_message("u", "d.test", home_.c_str(), &copies, file.c_str(), nullptr,
                                    &name),
              0);
    EXPECT_FALSE(fs::exists(file));
    if (c.submit) {
      ASSERT_EQ(g_submitted.size(), 2u);
      EXPECT_EQ(g_submitted[0].recipient, "a@d.test");
      EXPECT_EQ(g_submitted[1].recipient, "b@d.test");
      for (const Submitted &s : g_submitted) {
        EXPECT_EQ(s.sender, "s@x.test");
        EXPECT_EQ(s.group_address, "g@d.test");
        EXPECT_EQ(s.data, "Return-Path: <s@x.test>\r\nbody");
      }
    }
    if (c.stored) stored_count++;
    EXPECT_EQ(name.empty(), !c.stored);
    size_t in_new = std::distance(fs::directory_iterator(home_ + "Maildir/new"),
                                  fs::directory_iterator());
    EXPECT_EQ(in_new, size_t(stored_count));
  }
  mailbox_set_copy_submitter(nullptr);
}

// An unnamed file is linked in under the name given (or one of its own), into
// "new" or an existing folder, with the bookkeeping of any store. A name already taken
// there refuses the store and leaves the file that has it as it was; tmp
// never holds an entry.
TEST_F(MailboxStoreTest, UnnamedFilesAreLinkedInUnderTheirName) {
  const std::string maildir = home_ + "Maildir/";
  fs::create_directories(maildir + "tmp");
  fs::create_directories(maildir + "new");
  std::ofstream(maildir + "new/taken", std::ios::binary) << "the first";
  struct Case {
    const char *name, *folder, *target;
    int rc;
  } cases[] = {{nullptr, nullptr, "new", 0},  // a name of its own
               {"a", nullptr, "new", 0},
               {"b", "Sent", "Sent", 0},
               {"c", "Missing", "new", 0},
               {"taken", nullptr, "new", ERR_FILE_MOVE},
               {"../up", nullptr, "new", ERR_MAILDIR_SUBPATH}};
  // The usage counts the message that was there first.
  int64_t total = 9;
  int count = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name ? c.name : "(none)");
    std::string data = std::string(30, 'p') + "message " + (c.name ? c.name : "");
    BufFile *file = Sys_x_OpenUnnamed((maildir + "tmp").c_str());
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(Sys_x_Write(file, data.data(), int(data.size())), int(data.size()));
    EXPECT_TRUE(fs::is_empty(maildir + "tmp"));
    std::string stored = "stale";
    // The store takes the handle, whatever the result.
    EXPECT_EQ(mailbox_store_unnamed("u", "d.test", home_.c_str(), file, c.name, c.folder, &stored),
              c.rc);
    EXPECT_TRUE(fs::is_empty(maildir + "tmp"));
    if (c.rc != 0) {
      EXPECT_EQ(stored, "");
      continue;
    }
    if (c.name) EXPECT_EQ(stored, c.name);
    else EXPECT_FALSE(stored.empty());
    std::ifstream in(maildir + c.target + "/" + stored, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, data);
    ASSERT_FALSE(g_calls.empty());
    EXPECT_EQ(g_calls.back().second, std::string("u@d.test\t") + c.target + "\t" + stored);
    total += int64_t(data.size());
    count++;
  }
  std::ifstream first(maildir + "new/taken", std::ios::binary);
  std::string kept((std::istreambuf_iterator<char>(first)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "the first");
  int64_t bytes = 0, msgs = 0;
  ASSERT_EQ(mailbox_used_space_read(home_.c_str(), &bytes, &msgs, 1), 0);
  EXPECT_EQ(bytes, total);
  EXPECT_EQ(msgs, count);
}

// The number in the preamble of a stored file (0 when it cannot be read).
uint32_t stored_number(const std::string &path) {
  MessagePreamble pre{};
  std::ifstream in(path, std::ios::binary);
  if (!in.read(reinterpret_cast<char *>(&pre), sizeof pre)) return 0;
  return mail_preamble_number(&pre);
}

// Deliveries racing into one mailbox: each file is numbered as it is renamed
// or linked in, so a reader that lists "new" under the mailbox lock (as IMAP and POP3
// do) never finds a number below one it found before, and the numbers are
// dense. The numbers the callers wrote are replaced.
TEST_F(MailboxStoreTest, ConcurrentStoresBecomeVisibleInNumberOrder) {
  constexpr int kThreads = 8;
  constexpr int kEach = 25;
  const std::string maildir = home_ + "Maildir";
  fs::create_directories(maildir + "/new");
  fs::create_directories(maildir + "/tmp");
  // The counter starts at 0, so the first number is 1.
  std::ofstream(home_ + "messageid", std::ios::binary) << std::string(4, '\0');
  std::atomic<bool> writing{true};
  std::vector<std::string> out_of_order;
  std::vector<uint32_t> seen;
  std::thread reader([&] {
    std::set<std::string> known;
    uint32_t highest = 0;
    auto look = [&] {
      char *lock = namedlock_lock(path_root_strip(maildir.c_str()), 0);
      ASSERT_NE(lock, nullptr);
      std::vector<uint32_t> found;
      for (const auto &entry : fs::directory_iterator(maildir + "/new")) {
        if (!known.insert(entry.path().filename().string()).second) continue;
        found.push_back(stored_number(entry.path().string()));
      }
      (void)namedlock_unlock(lock, 0);
      for (uint32_t n : found) {
        if (n <= highest)
          out_of_order.push_back(std::to_string(n) + " after " + std::to_string(highest));
        seen.push_back(n);
      }
      for (uint32_t n : found) highest = std::max(highest, n);
    };
    while (writing.load()) look();
    look();
  });
  std::atomic<int> failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; t++) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kEach; i++) {
        MessagePreamble pre;
        mail_preamble_format(&pre, 999, nullptr);
        std::string text = std::string(reinterpret_cast<const char *>(&pre), sizeof pre) +
                           "Subject: " + std::to_string(t) + "/" + std::to_string(i) +
                           "\r\n\r\nbody\r\n";
        std::string name = "w" + std::to_string(t) + "_" + std::to_string(i), stored;
        int rc;
        if (t % 2) {
          // Half the writers link unnamed files in, under the same lock.
          BufFile *file = Sys_x_OpenUnnamed((maildir + "/tmp").c_str());
          if (file && Sys_x_Write(file, text.data(), int(text.size())) == int(text.size())) {
            rc = mailbox_store_unnamed("u", "d.test", home_.c_str(), file, name.c_str(), nullptr,
                                       &stored);
          } else {
            Sys_x_Close(file);
            rc = -1;
          }
        } else {
          std::string path = maildir + "/tmp/" + name;
          std::ofstream(path, std::ios::binary) << text;
          rc = mailbox_store_message("u", "d.test", home_.c_str(), nullptr, path.c_str(), nullptr,
                                     &stored);
        }
        if (rc != 0) failures++;
      }
    });
  }
  for (std::thread &w : writers) w.join();
  writing.store(false);
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(out_of_order.empty()) << out_of_order.size() << " seen late, first "
                                    << (out_of_order.empty() ? "" : out_of_order[0]);
  std::sort(seen.begin(), seen.end());
  std::vector<uint32_t> dense(kThreads * kEach);
  for (size_t i = 0; i < dense.size(); i++) dense[i] = uint32_t(i + 1);
  EXPECT_EQ(seen, dense);
}

}  // namespace
