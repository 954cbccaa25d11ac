// Folder look-up in folder.xml: a folder is found by code or by name, and
// neither the asked value nor a code of the file can name a path outside
// one plain directory below the Maildir or one of the Maildir's own.
#include "core/user_folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(UserFolders, FoundByCodeOrNameAndNeverAPath) {
  std::string home = (fs::temp_directory_path() / "corvane-folders-XXXXXX").string();
  ASSERT_NE(mkdtemp(home.data()), nullptr);
  home += "/";
  std::ofstream(home + "folder.xml")
      << "<folderlist><folder foldercode=\"new\" foldername=\"INBOX\"/>"
         "<folder foldercode=\"work\" foldername=\"Work Mail\"/>"
         "<folder foldercode=\"../../other/Maildir/new\" foldername=\"Escape\"/>"
         "<folder foldercode=\"tmp\" foldername=\"Scratch\"/>"
         "<folder foldercode=\"f2\" foldername=\"Fetched\"/></folderlist>";
  struct {
    const char *value, *code;
  } cases[] = {
      {"work", "work"},      {"Work Mail", "work"}, {"work mail", "work"}, {"fetched", "f2"},
      {"INBOX", ""},         {"new", ""},           {"tmp", ""},           {"Scratch", ""},
      {"cur", ""},           {"Escape", ""},        {"../work", ""},       {"work/x", ""},
      {"", ""},              {"missing", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(user_folders_find(home, c.value), c.code) << c.value;
  // No folder.xml, no folders.
  EXPECT_EQ(user_folders_find(home + "nohome/", "work"), "");
  fs::remove_all(home);
}

}  // namespace
