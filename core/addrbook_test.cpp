// Address books read from address.xml.
#include "core/addrbook.h"

#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary directory, so that address.xml can be rewritten freely.
class AddrbookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "corvane-addrbook-XXXXXX").string();
    // mkdtemp replaces the X characters inside templ itself, which is why dir_ is taken from templ
    // afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // With an error_code, remove_all reports a failure there instead of throwing out of the
    // teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Overwrites the same file each time, so a path returned earlier then leads to the new text. The
  // temporary stream is closed at the end of its statement, before any load reads the file.
  std::string put(const std::string &text) {
    std::string p = dir_ + "/address.xml";
    std::ofstream(p) << text;
    return p;
  }
  std::string addresses(AddressFolder *f) {
    char *t = addrbook_folder_addresses(f);
    // Makes a null result visible as text, so a folder without addresses fails a comparison
    // instead of crashing the test.
    std::string s = t ? t : "(null)";
    Sys_x_Free(t);
    return s;
  }
  std::string dir_;
};

TEST_F(AddrbookTest, NestedFoldersAndAddressOrder) {
  AddressBook book;
  std::string path = put(
      "<addresslist><address name='top' email='top@x.test'/>"
      "<folder name='A' id='fa'><address email='own@x.test'/>"
      "<folder name='B' id='fb'><address email='b1@x.test'/><address email='b2@x.test'/>"
      "<folder name='C' id='FC'><address email='deep@x.test'/></folder></folder></folder>"
      "</addresslist>");
  ASSERT_EQ(addrbook_load(&book, path.c_str(), 0), 0);
  EXPECT_EQ(book.entries.size(), 1u);
  ASSERT_NE(addrbook_find_folder(&book, "fc"), nullptr);  // three deep, any case
  // C lies inside B, so its address comes before b1 and b2 although it stands after them in the
  // file.
  EXPECT_EQ(addresses(addrbook_find_folder(&book, "fb")), "deep@x.test;b1@x.test;b2@x.test");
  EXPECT_EQ(addresses(addrbook_find_folder(&book, "fa")),
            "deep@x.test;b1@x.test;b2@x.test;own@x.test");
  EXPECT_EQ(addrbook_find_folder(&book, "none"), nullptr);
}

TEST_F(AddrbookTest, LoadResults) {
  AddressBook book;
  EXPECT_EQ(addrbook_load(&book, nullptr, 0), 1);
  std::string path = put("<addresslist><folder id='f'><address email='a@x.test'/></folder>"
                         "</addresslist>");
  ASSERT_EQ(addrbook_load(&book, path.c_str(), 0), 0);
  EXPECT_EQ(addresses(addrbook_find_folder(&book, "f")), "a@x.test");
  // A broken file keeps the old content; another root empties the book.
  put("<addresslist><folder");
  // The parse error returns -1 before the swap, so folder "f" of the first load is still found.
  EXPECT_LT(addrbook_load(&book, path.c_str(), 0), 0);
  EXPECT_NE(addrbook_find_folder(&book, "f"), nullptr);
  put("<contacts><folder id='f'/></contacts>");
  // The text parses, so the load succeeds, but nothing under "contacts" is read and empty
  // containers are swapped in.
  ASSERT_EQ(addrbook_load(&book, path.c_str(), 0), 0);
  EXPECT_EQ(addrbook_find_folder(&book, "f"), nullptr);
  EXPECT_TRUE(book.folders.empty());
}

}  // namespace
