/*
 * Runs the directory helpers on a small real tree and checks totals, listings and what remains on
 * disk. The fixture makes a fresh root for each test, registers it with the platform layer and
 * creates the temp directory in which the helpers keep their list files. Several tests finish by
 * counting the files in that directory, so a helper that leaves a list behind fails them.
 */
#include "foundation/sys/dir.h"

#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/sys_x_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/corvane-dir-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = std::string(tmpl) + "/";
    // Has to come before any helper that needs a temporary list, as those are expected under this
    // root's temp directory.
    Sys_x_SetRootDir(root_.c_str());
    ASSERT_EQ(Sys_x_MakeDir((root_ + "temp").c_str()), 0);
    tree_ = root_ + "tree";
    // tree/{a(3 bytes), b(5 bytes), sub/{c(7), deep/{d(11)}}}
    ASSERT_EQ(std::system(("mkdir -p '" + tree_ + "/sub/deep'").c_str()), 0);
    put("a", "aaa");
    put("b", "bbbbb");
    put("sub/c", "ccccccc");
    put("sub/deep/d", "ddddddddddd");
  }
  void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }
  void put(const std::string &name, const std::string &data) {
    std::ofstream(tree_ + "/" + name, std::ios::binary) << data;
  }
  // Names left in the temp directory: every helper must clean its lists.
  int temp_files() {
    // Starting from zero, a temp directory that cannot be listed also reads as no files left.
    uint64_t bytes = 0, count = 0;
    dir_size_tree((root_ + "temp").c_str(), 0, &bytes, &count);
    return int(count);
  }
  std::string root_, tree_;
};

TEST_F(DirTest, SizeTreeWithAndWithoutRecursion) {
  // Values that no correct answer contains, so a total that was never written shows up.
  uint64_t bytes = 99, count = 99;
  ASSERT_EQ(dir_size_tree(tree_.c_str(), 0, &bytes, &count), 0);
  // 3 + 5 bytes from a and b; the recursive call adds 7 and 11 from the two levels below, which
  // makes 26 in 4 files.
  EXPECT_EQ(bytes, 8u);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(dir_size_tree(tree_.c_str(), 1, &bytes, &count), 0);
  EXPECT_EQ(bytes, 26u);
  EXPECT_EQ(count, 4u);
  bytes = count = 5;
  EXPECT_EQ(dir_size_tree((root_ + "none").c_str(), 1, &bytes, &count), ERR_FILE_OPEN);
  EXPECT_EQ(bytes, 5u);  // untouched
}

TEST_F(DirTest, ListingIterationSeesFilesOrEverything) {
  char name[SYS_MAX_PATH];
  std::vector<std::string> files;
  MscFile *it = MscFirstFile(tree_.c_str(), 0, name, sizeof name);
  ASSERT_NE(it, nullptr);
  // A do loop, because MscFirstFile has already delivered the first name; a plain while would lose
  // it.
  do files.push_back(name);
  while (MscNextFile(it, name, sizeof name));
  MscCloseFile(it);
  EXPECT_EQ(files, (std::vector<std::string>{"a", "b"}));

  std::vector<std::string> all;
  it = MscFirstFile(tree_.c_str(), 1, name, sizeof name);
  ASSERT_NE(it, nullptr);
  do all.push_back(name);
  while (MscNextFile(it, name, sizeof name));
  MscCloseFile(it);
  // The dot entries belong to a listing with directories, so a caller that walks one must skip
  // them itself. The comparison also fixes the order of the names.
  EXPECT_EQ(all, (std::vector<std::string>{".", "..", "a", "b", "sub"}));

  // A missing directory gives an empty list, not an error, and an empty list has no first name.
  EXPECT_EQ(MscFirstFile((tree_ + "/sub/deep/none").c_str(), 0, name, sizeof name), nullptr);
  ASSERT_EQ(Sys_x_MakeDir((root_ + "dirs").c_str()), 0);
  ASSERT_EQ(Sys_x_MakeDir((root_ + "dirs/x").c_str()), 0);
  // The directory does hold an entry, x, but a listing of files only leaves it out and so is
  // empty.
  EXPECT_EQ(MscFirstFile((root_ + "dirs").c_str(), 0, name, sizeof name), nullptr);  // no files
  // Covers both ways a list is disposed of: MscCloseFile after the two walks, and MscFirstFile
  // itself in the two calls that returned null.
  EXPECT_EQ(temp_files(), 0);

  std::string list = root_ + "list.txt";
  ASSERT_EQ(dir_write_listing(tree_.c_str(), list.c_str(), 0), 0);
  ASSERT_EQ(dir_write_listing(tree_.c_str(), list.c_str(), 0), 0);  // appends
  std::ifstream in(list, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "a\r\nb\r\na\r\nb\r\n");
  // The list's own parent directory does not exist, so the list cannot be created.
  EXPECT_EQ(dir_write_listing(tree_.c_str(), (root_ + "no/list").c_str(), 0), ERR_FILE_CREATE);
}

TEST_F(DirTest, DeleteContentsKeepsTheDirectory) {
  // Without recursion a and b go while sub is left whole. The second call then finds only sub and
  // has to empty it before removing it.
  ASSERT_EQ(dir_delete_contents(tree_.c_str(), 0), 0);
  EXPECT_FALSE(Sys_x_FileExists((tree_ + "/a").c_str()));
  EXPECT_TRUE(Sys_x_FileExists((tree_ + "/sub/c").c_str()));  // not recursed
  ASSERT_EQ(dir_delete_contents(tree_.c_str(), 1), 0);
  EXPECT_FALSE(Sys_x_FileExists((tree_ + "/sub").c_str()));
  EXPECT_TRUE(Sys_x_IsDir(tree_.c_str()));
  // A missing directory counts as already emptied here, whereas dir_clear_tree reports it as
  // ERR_FILE_OPEN.
  EXPECT_EQ(dir_delete_contents((root_ + "none").c_str(), 1), 0);
  EXPECT_EQ(temp_files(), 0);

  // Without the temp directory no list can be made.
  Sys_x_RemoveDir((root_ + "temp").c_str());
  // The list is created before anything is listed or deleted, so this failure comes even though
  // the tree is already empty.
  EXPECT_EQ(dir_delete_contents(tree_.c_str(), 1), ERR_FILE_CREATE);
}

TEST_F(DirTest, ClearTreeEmptiesEveryLevel) {
  ASSERT_EQ(dir_clear_tree(tree_.c_str()), 0);
  uint64_t bytes = 1, count = 1;
  ASSERT_EQ(dir_size_tree(tree_.c_str(), 1, &bytes, &count), 0);
  // Only files are counted, so zero does not show that the directories went too; the check of sub
  // does.
  EXPECT_EQ(count, 0u);
  EXPECT_FALSE(Sys_x_FileExists((tree_ + "/sub").c_str()));
  EXPECT_TRUE(Sys_x_IsDir(tree_.c_str()));
  EXPECT_EQ(dir_clear_tree((root_ + "none").c_str()), ERR_FILE_OPEN);
}

}  // namespace
