// The message index of a folder: what a load makes of the stored files it
// finds, and the commit of a new message.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "access/imap4/imap_private.h"
#include "access/imap4/imap_test_selected.h"
#include "core/mailbox.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x_file.h"

namespace {

class MailboxIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)namedlock_init();
    home_ = dir_.file("");
    std::filesystem::create_directories(home_ + "Maildir/new");
    std::filesystem::create_directories(home_ + "Maildir/tmp");
    ASSERT_EQ(folder_list_load(&list_, home_, "u", "d.test"), 0);
  }
  FolderRecord &inbox() { return *list_.folders[0]; }
  uint32_t number_of(const std::string &path) {
    std::string bytes = test_read_file(path);
    if (bytes.size() < sizeof(MessagePreamble)) return 0;
    return mail_preamble_number(reinterpret_cast<const MessagePreamble *>(bytes.data()));
  }
  TestTempDir dir_;
  std::string home_;
  FolderList list_;
};

// A stored file that reads as number 0 (a crash came between its rename
// and the sync of its number) gets the mailbox's next number when its
// folder is read, keeping its INTERNALDATE: no client sees UID 0, and no
// number is given twice.
TEST_F(MailboxIndexTest, LoadNumbersAFileLeftWithoutANumber) {
  std::string numbered =
      dir_.write("Maildir/new/a", test_stored_file("Subject: a\r\n\r\nA\r\n", 5, nullptr));
  std::string left =
      dir_.write("Maildir/new/b", test_stored_file("Subject: b\r\n\r\nB\r\n", 0, nullptr));
  ASSERT_EQ(Sys_x_SetWriteTime(left.c_str(), 1000000000), 0);
  dir_.write("messageid", std::string("\x05\0\0\0", 4));
  ASSERT_EQ(mailbox_load(&inbox(), list_.maildir, false), 0);
  ASSERT_EQ(inbox().messages.size(), 2u);
  EXPECT_EQ(inbox().messages[0]->name, "a");
  EXPECT_EQ(inbox().messages[1]->name, "b");
  EXPECT_EQ(inbox().messages[1]->mail.number, 6u);
  EXPECT_EQ(number_of(left), 6u);
  EXPECT_EQ(number_of(numbered), 5u);
  FileStat st{};
  ASSERT_EQ(Sys_x_Stat(left.c_str(), &st), 0);
  EXPECT_EQ(st.write_time, 1000000000);
  EXPECT_EQ(mailbox_next_message_id(home_.c_str(), 1), 7u);
}

// APPEND and COPY commit through the counter the deliveries use, keep the
// INTERNALDATE and mark the message recent; the file in tmp is gone.
TEST_F(MailboxIndexTest, CommitTakesTheNextNumberAndKeepsTheDate) {
  dir_.write("messageid", std::string("\x09\0\0\0", 4));
  // A copy of a message that was no longer recent.
  std::string copy = test_stored_file("Subject: c\r\n\r\nC\r\n", 0, "A----");
  copy[7] = 'N';
  std::string tmp = dir_.write("Maildir/tmp/c", copy);
  ASSERT_EQ(Sys_x_SetWriteTime(tmp.c_str(), 1200000000), 0);
  uint32_t uid = 0;
  std::string name;
  ASSERT_EQ(mailbox_commit_new(home_, list_.maildir, inbox(), tmp, &uid, &name), 0);
  EXPECT_EQ(uid, 10u);
  EXPECT_EQ(name, "c");
  EXPECT_FALSE(std::filesystem::exists(tmp));
  std::string placed = home_ + "Maildir/new/c";
  std::string bytes = test_read_file(placed);
  EXPECT_EQ(number_of(placed), 10u);
  ASSERT_GE(bytes.size(), 15u);
  EXPECT_EQ(bytes[7], 'R');
  EXPECT_EQ(bytes.substr(10, 5), "A----");
  FileStat st{};
  ASSERT_EQ(Sys_x_Stat(placed.c_str(), &st), 0);
  EXPECT_EQ(st.write_time, 1200000000);
}

}  // namespace
