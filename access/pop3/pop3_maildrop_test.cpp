/*
 * Checks where a stored message starts, how a Maildir is listed and how lines of a remote store
 * become entries. The first two tests write small files into a temporary directory and compare
 * offsets, names and sizes; the last installs a fake store through the process-wide operations and
 * clears it again. The drops are built by hand, so no login, lock or network connection is
 * involved.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "access/pop3/pop3.h"
#include "access/pop3/pop3_private.h"
#include "access/mail/test_temp_dir.h"
#include "foundation/sys/sys_x.h"

namespace {

// The explicit length is needed because the zero bytes would otherwise end the string early. The
// "." CR LF falls on bytes 27 to 29, where pop3_message_start looks first.
const std::string kPreamble = std::string("N\x01\x00\x00\x00\r\nN\r\n-----\r\n--------\r\n.\r\n", 30);

TEST(Pop3MessageStart, FindsTheEndOfThePreamble) {
  TestTempDir dir;
  struct Case {
    const char *name;
    std::string data;
    int64_t start;
  } cases[] = {
      {"stored", kPreamble + "Subject: x\r\n\r\nbody\r\n", 30},
      // A number holding CR LF and "." bytes does not end the preamble early.
      {"number_with_line_ends",
       std::string("N\r\n.\r\r\nN\r\n-----\r\n--------\r\n.\r\n", 30) + "S: x\r\n", 30},
      {"lf_preamble", "N1234\nN\n-----\n--------\n.\nSubject: y\n\nbody\n", 25},
      {"short_bare", "Subject: z\r\n", 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(pop3_message_start(dir.write(c.name, c.data).c_str()), c.start) << c.name;
}

TEST(Pop3MessageList, NewThenCurInNameOrderWithoutHiddenFilesOrFolders) {
  TestTempDir dir;
  Pop3Maildrop drop;
  drop.maildir = dir.file("Maildir/");
  std::filesystem::create_directories(dir.file("Maildir/new/sub"));
  std::filesystem::create_directories(dir.file("Maildir/cur"));
  // Written before "a" on purpose, so the expected order cannot come from the order of creation.
  dir.write("Maildir/new/b", kPreamble + "12345");
  dir.write("Maildir/new/a", kPreamble + "1");
  dir.write("Maildir/new/.hidden", kPreamble + "1");
  // Shorter than a preamble, so it is listed with size 0 and still counts as a message.
  dir.write("Maildir/new/tiny", "12");
  dir.write("Maildir/cur/0", kPreamble + "123");
  ASSERT_EQ(maildir_list_folder(drop, "new"), 0);
  ASSERT_EQ(maildir_list_folder(drop, "cur"), 0);
  ASSERT_EQ(drop.messages.size(), 4u);
  const char *names[] = {"new\\a", "new\\b", "new\\tiny", "cur\\0"};
  const int64_t sizes[] = {1, 5, 0, 3};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(drop.messages[i].name, names[i]);
    EXPECT_EQ(drop.messages[i].size, sizes[i]) << names[i];
  }
  EXPECT_EQ(drop.count, 4);
  // The total is 1 + 5 + 0 + 3; the hidden file and the folder add nothing.
  EXPECT_EQ(drop.total, 9);
  EXPECT_EQ(pop3_entry_path(drop, drop.messages[3]), dir.file("Maildir/cur/0"));
}

}  // namespace

namespace {

char *dup_text(const char *text) {
  char *copy = static_cast<char *>(Sys_x_Alloc(strlen(text) + 1));
  memcpy(copy, text, strlen(text));
  return copy;
}

// Uses Sys_x_Alloc because pop3_list_remote_store releases the strings and the array with
// Sys_x_Free. Two of the four lines have no tab and must produce no entry.
char **fake_list(const UserInfo *) {
  const char *lines[] = {"3", "id-1\t120", "no tab here", "id-2\t7", nullptr};
  char **out = static_cast<char **>(Sys_x_Alloc(sizeof lines));
  for (size_t i = 0; lines[i]; ++i) out[i] = dup_text(lines[i]);
  return out;
}

TEST(Pop3RemoteStore, EntriesAreTheLinesWithATab) {
  const Pop3RemoteStoreOps ops{fake_list, nullptr, nullptr};
  pop3_set_remote_store_ops(&ops);
  Pop3Maildrop drop;
  drop.remote = true;
  ASSERT_EQ(pop3_list_remote_store(drop), 0);
  ASSERT_EQ(drop.messages.size(), 2u);
  EXPECT_EQ(drop.messages[0].name, "id-1");
  EXPECT_EQ(drop.messages[0].size, 120);
  EXPECT_EQ(drop.messages[1].name, "id-2");
  EXPECT_EQ(drop.count, 2);
  EXPECT_EQ(drop.total, 127);
  // Clears the shared operations, so later tests do not see the fake store and the last check
  // meets an unset one.
  pop3_set_remote_store_ops(nullptr);
  Pop3Maildrop unset;
  EXPECT_LT(pop3_list_remote_store(unset), 0);
}

}  // namespace
