#include "foundation/sys/dir_make.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/sys/err.h"
#include "foundation/sys/test_temp_dir.h"

namespace fs = std::filesystem;

namespace {

class DirMake : public TempDirTest {};

// Each row lays what the root holds, asks for one path below it and says
// whether it is made, and which component the refusal names.
TEST_F(DirMake, MakesMissingDirectoriesAndNeverFollowsALink) {
  struct Case {
    const char *what;
    const char *relative;
    bool made;
    const char *named;  // component named by the refusal, or ""
  } cases[] = {
      {"all missing", "locks/pop3", true, ""},
      {"already there", "locks/pop3", true, ""},
      {"a file in the way", "spool/message", false, "spool (not a directory)"},
      {"a link in the way", "control/inout", false, "control (a symbolic link)"},
      {"a link at the end", "control", false, "control (a symbolic link)"},
      {"up and out", "temp/../../x", false, "temp/.. (leaves its parent)"},
  };
  std::string root = path("root");
  std::string outside = path("outside");
  fs::create_directories(root);
  fs::create_directories(outside);
  std::ofstream(root + "/spool") << "not a directory";
  fs::create_directory_symlink(outside, root + "/control");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int rc = dir_make_at((root + "/").c_str(), c.relative);
    if (c.made) {
      EXPECT_EQ(rc, 0);
      EXPECT_TRUE(fs::is_directory(root + "/" + c.relative));
    } else {
      EXPECT_EQ(rc, ERR_DIR_CREATE);
      EXPECT_EQ(err_get(), ERR_DIR_CREATE);
      const char *info = err_info(ERR_DIR_CREATE);
      ASSERT_NE(info, nullptr);
      EXPECT_EQ(std::string(info), root + "/" + c.named);
    }
  }
  // Nothing was made through the link.
  EXPECT_TRUE(fs::is_empty(outside));
}

}  // namespace
