/*
 * Checks how root settings and account names turn into store paths, and how message files pass
 * through a Maildir's tmp into a folder. The first tests are tables run on plain texts; the later
 * ones work on real directories under the base and store paths of the DirTest fixture. MaildirTest
 * adds a Maildir with tmp, new and work before its tests run. The failure cases also look at what
 * is left behind: an unchanged output string, a source file still present, nothing stranded in
 * tmp.
 */
#include "core/store.h"

#include "core/dir_testing.h"
#include "core/maildir.h"
#include "core/safe_name.h"
#include "foundation/sys/err.h"

#include <string>
#include <vector>

namespace {

// The third case loses its empty items and keeps the one '/' that "/c/" already has; in the fourth
// the number 12 goes with its empty directory, so the fallback root carries -1.
TEST(StoreRoots, FromSysMaildir) {
  struct Case {
    const char *setting;
    std::vector<StoreRoot> expected;
  } cases[] = {
      {"", {{"/srv/root/accounts/", -1}}},
      {"/a/mail|5000;/b/mail", {{"/a/mail/", 5000}, {"/b/mail/", -1}}},
      {";;/c/|7;", {{"/c/", 7}}},
      {"|12", {{"/srv/root/accounts/", -1}}},
  };
  for (const Case &c : cases) {
    std::vector<StoreRoot> roots = store_build_roots(c.setting, "/srv/root/");
    // ASSERT stops the test here, because the loop below indexes both lists by the size of one.
    ASSERT_EQ(roots.size(), c.expected.size()) << c.setting;
    for (size_t i = 0; i < roots.size(); ++i) {
      EXPECT_EQ(roots[i].dir, c.expected[i].dir) << c.setting;
      EXPECT_EQ(roots[i].number, c.expected[i].number) << c.setting;
    }
  }
  EXPECT_TRUE(store_build_roots("", "").empty());
}

// "..x" is allowed while "." and ".." are not: only the whole names are special, not a leading
// dot.
TEST(SafeName, RefusesWhatCouldLeaveADirectory) {
  struct Case {
    const char *name;
    bool ok;
  } cases[] = {
      {"demo", true},   {"a.b-c_d", true}, {"..x", true},  {nullptr, false},
      {"", false},      {".", false},      {"..", false},  {"../x", false},
      {"a/b", false},   {"a\\b", false},   {"a\nb", false}, {"a\tb", false},
      {"a\x7f", false},
  };
  for (const Case &c : cases) EXPECT_EQ(safe_name_ok(c.name), c.ok) << (c.name ? c.name : "null");
  // The limit itself is allowed and one character more is refused.
  EXPECT_TRUE(safe_name_ok(std::string(SAFE_NAME_MAX, 'a').c_str()));
  EXPECT_FALSE(safe_name_ok(std::string(SAFE_NAME_MAX + 1, 'a').c_str()));
}

using StorePath = DirTest;

TEST_F(StorePath, LowerCaseUnderFirstRootAndHostileNames) {
  std::string path;
  ASSERT_EQ(store_make_path("Demo.TEST", &path, true), 0);
  EXPECT_EQ(path, store + "demo.test/");
  ASSERT_EQ(store_make_path("Demo.TEST/Bob", &path, false), 0);
  EXPECT_EQ(path, store + "demo.test/bob");
  // "demo.test//bob", "" and "/etc" fail through an empty part, the other two through "..". path
  // is reset on each pass to show that a refusal does not write to it.
  for (const char *bad : {"../x", "demo.test/..", "demo.test//bob", "", "/etc"}) {
    path = "unchanged";
    EXPECT_EQ(store_make_path(bad, &path, false), ERR_USER_NOT_FOUND) << bad;
    EXPECT_EQ(path, "unchanged");
  }
  std::string long_name(200, 'a');
  std::string relative;
  // No slash goes before the first part, since an empty part would be refused for another reason.
  // The result has 6 * 200 + 5 = 1205 characters.
  for (int i = 0; i < 6; ++i) relative += (i ? "/" : "") + long_name;
  EXPECT_EQ(store_make_path(relative.c_str(), &path, false), ERR_USER_NOT_FOUND);
}

class MaildirTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    make_dirs("home/Maildir/tmp");
    make_dirs("home/Maildir/new");
    make_dirs("home/Maildir/work");
    maildir = base + "home/Maildir";
  }
  std::string maildir;
};

// A folder that is missing, empty, null or tries to climb out does not fail the move; the message
// lands in "new" and where says so.
TEST_F(MaildirTest, MoveFromTmpIntoFolderOrNew) {
  struct Case {
    const char *folder;
    const char *target;
  } cases[] = {
      {"work", "work"}, {nullptr, "new"}, {"absent", "new"}, {"../tmp", "new"}, {"", "new"},
  };
  int n = 0;
  for (const Case &c : cases) {
    // A fresh name per case, m0 to m4, keeps a file moved to "new" earlier from satisfying a later
    // check.
    std::string name = "m" + std::to_string(n++);
    write("home/Maildir/tmp/" + name, "x");
    std::string where;
    ASSERT_EQ(maildir_move_from_tmp((maildir + "/tmp/" + name).c_str(), c.folder, &where), 0);
    EXPECT_EQ(where, c.target);
    EXPECT_TRUE(Sys_x_FileExists((maildir + "/" + c.target + "/" + name).c_str()));
    EXPECT_FALSE(Sys_x_FileExists((maildir + "/tmp/" + name).c_str()));
  }
}

TEST_F(MaildirTest, PathOutsideTmpIsRefusedAndNothingMoves) {
  write("home/Maildir/new/kept", "x");
  // In turn: a file in another folder, one outside the Maildir, tmp with no file name, and a file
  // one level too deep.
  for (std::string path : {maildir + "/new/kept", base + "home/kept", maildir + "/tmp/",
                           maildir + "/tmp/sub/kept"}) {
    EXPECT_EQ(maildir_move_from_tmp(path.c_str(), nullptr, nullptr), ERR_MAILDIR_SUBPATH) << path;
  }
  EXPECT_TRUE(Sys_x_FileExists((maildir + "/new/kept").c_str()));
}

TEST_F(MaildirTest, DeliverCopiesOrMovesAndLeavesTmpEmpty) {
  write("source1", "message one\r\n");
  std::string where;
  ASSERT_EQ(maildir_deliver_tmp((base + "source1").c_str(), maildir.c_str(), "given", false,
                                "work", &where),
            0);
  EXPECT_EQ(where, "work");
  EXPECT_TRUE(Sys_x_FileExists((maildir + "/work/given").c_str()));
  EXPECT_TRUE(Sys_x_FileExists((base + "source1").c_str()));

  // This delivery reuses source1, so it relies on the first one having copied and not moved it. It
  // also covers a Maildir path with a final '/' and a null file name.
  ASSERT_EQ(maildir_deliver_tmp((base + "source1").c_str(), (maildir + "/").c_str(), nullptr,
                                true, nullptr, &where),
            0);
  EXPECT_EQ(where, "new");
  EXPECT_FALSE(Sys_x_FileExists((base + "source1").c_str()));
  char name[256];
  FindRecord *find = Sys_x_FindFirst((maildir + "/tmp").c_str(), name, sizeof name);
  int entries = 0;
  if (find) {
    do {
      // Skips "." and "..", which a directory listing may contain.
      if (name[0] != '.') ++entries;
    } while (Sys_x_FindNext(find, name, sizeof name) == 1);
    Sys_x_FindClose(find);
  }
  EXPECT_EQ(entries, 0);
  // A hostile file name never leaves tmp.
  EXPECT_EQ(maildir_deliver_tmp((base + "home/Maildir/work/given").c_str(), maildir.c_str(),
                                "../new/x", false, nullptr, &where),
            ERR_MAILDIR_SUBPATH);
}

TEST_F(MaildirTest, FailedMoveWithMoveFlagKeepsTheMessage) {
  write("source2", "only copy\r\n");
  // A Maildir whose "new" is not a directory: the final rename fails.
  make_dirs("bad/Maildir/tmp");
  // With a plain file in the place of "new", no path below it can be created, so delivery fails
  // after the message has reached tmp.
  write("bad/Maildir/new", "not a directory");
  std::string where;
  EXPECT_NE(maildir_deliver_tmp((base + "source2").c_str(), (base + "bad/Maildir").c_str(),
                                "m", true, nullptr, &where),
            0);
  EXPECT_TRUE(Sys_x_FileExists((base + "source2").c_str()));
  EXPECT_FALSE(Sys_x_FileExists((base + "bad/Maildir/tmp/m").c_str()));
}

}  // namespace
