// Storing a prepared message file into a mailbox.
#include "core/mailbox.h"

#include "foundation/sys/namedlock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::pair<int, std::string>> g_calls;
void record_call(int number, const char *text) { g_calls.emplace_back(number, text); }

class MailboxStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)namedlock_init();
    std::string templ = (fs::temp_directory_path() / "corvane-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    home_ = dir_ + "/d.test/u/";
    fs::create_directories(home_ + "Maildir/Sent");
    MailboxStoreHooks hooks{record_call};
    mailbox_set_store_hooks(&hooks);
    g_calls.clear();
  }
  void TearDown() override {
    mailbox_set_store_hooks(nullptr);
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

TEST_F(MailboxStoreTest, MissingFileChangesNothing) {
  std::string name;
  EXPECT_NE(mailbox_store_message("u", "d.test", home_.c_str(), nullptr, (dir_ + "/none").c_str(),
                                  nullptr, &name),
            0);
  EXPECT_TRUE(g_calls.empty());
  EXPECT_TRUE(fs::is_empty(home_ + "Maildir/new"));
}

}  // namespace
