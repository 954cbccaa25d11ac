/*
 * Checks on a real directory tree that emptying a directory removes links but leaves their targets
 * alone. Each test gets a fresh base with a directory to empty and a sibling holding a file that
 * must survive; links are then planted between the two. The tests look at both the return code and
 * what is left on disk, since a refusal has to leave the target untouched as well.
 */
#include "foundation/sys/dir_purge.h"

#include "foundation/sys/err.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

namespace {

class Purge : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/purge_test_XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl is copied into base_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    inside_ = base_ + "/temp";
    outside_ = base_ + "/keep";
    mkdir(inside_.c_str(), 0755);
    mkdir(outside_.c_str(), 0755);
    touch(outside_ + "/precious");
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + base_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  static void touch(const std::string &path) { std::ofstream(path) << "x"; }
  static bool exists(const std::string &path) {
    struct stat st;
    // lstat sees the link itself. With stat a dangling link would count as absent, and the check
    // that it was removed would pass even if it were still there.
    return lstat(path.c_str(), &st) == 0;
  }
  std::string base_, inside_, outside_;
};

TEST_F(Purge, EmptiesTreeButNeverFollowsLinks) {
  touch(inside_ + "/a.tmp");
  mkdir((inside_ + "/sub").c_str(), 0755);
  mkdir((inside_ + "/sub/deeper").c_str(), 0755);
  touch(inside_ + "/sub/deeper/b");
  // Three kinds of link: to a directory, to a file from one level down, and to nothing. Following
  // either of the first two would cost outside_ its file.
  ASSERT_EQ(symlink(outside_.c_str(), (inside_ + "/dirlink").c_str()), 0);
  ASSERT_EQ(symlink((outside_ + "/precious").c_str(), (inside_ + "/sub/filelink").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent", (inside_ + "/dangling").c_str()), 0);

  EXPECT_EQ(dir_purge(inside_.c_str()), 0);
  EXPECT_TRUE(exists(inside_));
  for (const char *gone : {"/a.tmp", "/sub", "/dirlink", "/dangling"})
    EXPECT_FALSE(exists(inside_ + gone)) << gone;
  EXPECT_TRUE(exists(outside_ + "/precious"));
}

TEST_F(Purge, LinkedOrMissingDirectory) {
  std::string link = base_ + "/control";
  ASSERT_EQ(symlink(outside_.c_str(), link.c_str()), 0);
  EXPECT_EQ(dir_purge(link.c_str()), ERR_OPENDIR);
  // The trailing slash must not turn the refused link into the directory it points to.
  EXPECT_EQ(dir_purge((link + "/").c_str()), ERR_OPENDIR);
  EXPECT_TRUE(exists(outside_ + "/precious"));

  EXPECT_EQ(dir_purge((base_ + "/missing").c_str()), 0);
  // Unlike a missing path, which counts as already empty, a path that exists but is no directory
  // is an error.
  EXPECT_EQ(dir_purge((outside_ + "/precious").c_str()), ERR_OPENDIR);  // a file
  EXPECT_TRUE(exists(outside_ + "/precious"));
}

TEST_F(Purge, NoLinkBelowTheBase) {
  // base/locks is a link to a tree outside: locks/pop3 must not be emptied.
  mkdir((outside_ + "/pop3").c_str(), 0755);
  touch(outside_ + "/pop3/user.lock");
  ASSERT_EQ(symlink(outside_.c_str(), (base_ + "/locks").c_str()), 0);
  EXPECT_EQ(dir_purge_at(base_.c_str(), "locks/pop3"), ERR_OPENDIR);
  // Refused although temp/../keep would still lie inside the base: ".." is rejected as a
  // component, without working out where it leads.
  EXPECT_EQ(dir_purge_at(base_.c_str(), "temp/../keep"), ERR_OPENDIR);
  EXPECT_TRUE(exists(outside_ + "/pop3/user.lock"));
  EXPECT_TRUE(exists(outside_ + "/precious"));

  mkdir((inside_ + "/sub").c_str(), 0755);
  touch(inside_ + "/sub/x");
  EXPECT_EQ(dir_purge_at(base_.c_str(), "temp/sub"), 0);
  EXPECT_FALSE(exists(inside_ + "/sub/x"));
  // Only the contents go; the last component itself stays.
  EXPECT_TRUE(exists(inside_ + "/sub"));
  EXPECT_EQ(dir_purge_at(base_.c_str(), "missing/pop3"), 0);
  // The base itself may be a link.
  std::string base_link = base_ + "/rootlink";
  ASSERT_EQ(symlink(base_.c_str(), base_link.c_str()), 0);
  touch(inside_ + "/y");
  // The same kind of link that is refused as a component is accepted as the base, and the purge
  // reaches the real temp directory through it.
  EXPECT_EQ(dir_purge_at(base_link.c_str(), "temp"), 0);
  EXPECT_FALSE(exists(inside_ + "/y"));
}

}  // namespace
