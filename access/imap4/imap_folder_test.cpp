// folder.xml: reading (unsafe codes, names without an IMAP name, GB2312
// files, a missing inbox), the byte format written back, renumbering, and
// the folder operations with their results.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "access/imap4/imap_private.h"
#include "access/mail/test_temp_dir.h"
#include "foundation/sys/namedlock.h"

namespace {

// Gives each test its own home directory with an inbox directory in it, and one list that the
// helpers load and print.
class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)namedlock_init();
    home_ = dir_.file("") ;
    std::filesystem::create_directories(home_ + "Maildir/new");
  }
  // Loads list from the given folder.xml text (none: no file).
  int load(const char *xml) {
    // A null text writes nothing but does not remove a file from an earlier call either.
    if (xml) dir_.write("folder.xml", xml);
    return folder_list_load(&list_, home_, "u", "d.test");
  }
  // Prints each folder as code=name, with "-" for a missing IMAP name and "*" for subscribed, so
  // one string checks order, names and flags.
  std::string names() {
    std::string out;
    for (auto &f : list_.folders)
      out += f->code + "=" + (f->has_imap_name ? f->imap_name : "-") + (f->subscribed ? "*" : "") +
             ";";
    return out;
  }
  TestTempDir dir_;
  std::string home_;
  FolderList list_;
};

TEST_F(FolderTest, ReadingKeepsSafeCodesOnceAndAddsTheInbox) {
  struct Case {
    const char *xml;
    int result;
    const char *names;
  };
  // The case without a file must stay first, because the later ones leave their folder.xml in the
  // directory. In the second case, 123 is taken from an element called "any", and the later 123 is
  // dropped as a duplicate.
  const Case kCases[] = {
      {nullptr, 0, "new=INBOX*;"},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?><folderlist>"
       "<folder folderindex=\"1\" foldercode=\"new\" foldername=\"INBOX\" imapname=\"INBOX\" "
       "sub=\"TRUE\"/>"
       "<folder foldercode=\"..\" imapname=\"up\"/><folder foldercode=\"a/b\" imapname=\"x\"/>"
       "<folder foldercode=\"\" imapname=\"e\"/><folder foldercode=\"tmp\" imapname=\"t\"/>"
       "<any foldercode=\"123\" foldername=\"web only\"/>"
       "<folder foldercode=\"123\" imapname=\"twice\"/>"
       "<folder foldercode=\"456\" foldername=\"A&amp;B\" imapname=\"A&amp;B\" sub=\"false\"/>"
       "</folderlist>",
       0, "new=INBOX*;123=-;456=A&B;"},
      // Without the inbox: it is put first.
      {"<?xml encoding=\"UTF-8\"?><folderlist><folder foldercode=\"9\" imapname=\"N\"/>"
       "</folderlist>",
       0, "new=INBOX*;9=N;"},
      // A GB2312 file (no UTF-8 declaration): names are converted.
      {"<?xml version=\"1.0\" encoding=\"GB2312\"?><folderlist><folder foldercode=\"7\" "
       "imapname=\"\xd6\xd0\xce\xc4\"/></folderlist>",
       0, "new=INBOX*;7=\xe4\xb8\xad\xe6\x96\x87;"},
      {"<folderlist><folder", 1, "new=INBOX*;"},
      {"<other/>", 1, "new=INBOX*;"},
  };
  for (const Case &c : kCases) {
    // A failed load leaves the folders already in the list, so without a fresh one the two broken
    // files would show the names of the case before.
    list_ = FolderList();
    EXPECT_EQ(load(c.xml), c.result) << (c.xml ? c.xml : "none");
    EXPECT_EQ(names(), c.names) << (c.xml ? c.xml : "none");
  }
}

TEST_F(FolderTest, SavedBytesAndOperations) {
  ASSERT_EQ(load(nullptr), 0);
  EXPECT_EQ(folder_create(&list_, "Archive"), FOLDER_OK);
  EXPECT_EQ(folder_create(&list_, "Archive"), FOLDER_MISSING);  // exists
  EXPECT_EQ(folder_create(&list_, "Two"), FOLDER_OK);
  // Position 0 is the inbox that loading added; created folders are appended in order.
  std::string archive = list_.folders[1]->code, two = list_.folders[2]->code;
  EXPECT_NE(archive, two);  // made in the same second
  // The directory is named after the code, not after the folder name.
  EXPECT_TRUE(std::filesystem::is_directory(home_ + "Maildir/" + two));
  EXPECT_EQ(folder_rename(&list_, "Archive", "Old \"one\""), FOLDER_OK);
  EXPECT_EQ(folder_rename(&list_, "Nothing", "X"), FOLDER_MISSING);
  // The target finds the existing INBOX, so the rename is refused and Two keeps its name for the
  // steps below.
  EXPECT_EQ(folder_rename(&list_, "Two", "inbox"), FOLDER_SECOND);  // INBOX in any case
  EXPECT_EQ(folder_subscribe(&list_, "Two", true), FOLDER_OK);
  EXPECT_EQ(folder_delete(&list_, "INBOX"), FOLDER_SECOND);  // protected by its code
  // Compares the whole file, including line ends and the missing one after the last tag. The
  // renamed folder shows the escaping: a space becomes &sp; and a quote &quot;, in both name
  // attributes.
  EXPECT_EQ(test_read_file(home_ + "folder.xml"),
            "<?xml encoding=\"UTF-8\"?>\r\n<folderlist>\r\n"
            "   <folder folderindex=\"1\" foldercode=\"new\" foldername=\"INBOX\" "
            "imapname=\"INBOX\" sub=\"true\" />\r\n"
            "   <folder folderindex=\"2\" foldercode=\"" + archive +
                "\" foldername=\"Old&sp;&quot;one&quot;\" imapname=\"Old&sp;&quot;one&quot;\" "
                "sub=\"false\" />\r\n"
            "   <folder folderindex=\"3\" foldercode=\"" + two +
                "\" foldername=\"Two\" imapname=\"Two\" sub=\"true\" />\r\n"
            "</folderlist>");
  // Deleting the second renumbers the rest; the directory goes.
  EXPECT_EQ(folder_delete(&list_, "Old \"one\""), FOLDER_OK);
  EXPECT_FALSE(std::filesystem::exists(home_ + "Maildir/" + archive));
  // A second list reads the file afresh, so these checks see what was saved and not what list_
  // still holds.
  FolderList again;
  ASSERT_EQ(folder_list_load(&again, home_, "u", "d.test"), 0);
  ASSERT_EQ(again.folders.size(), 2u);
  // Two was written as 3 before; with Archive's entry gone it is the second folder and gets 2.
  EXPECT_EQ(again.folders[1]->index_text, "2");
  EXPECT_EQ(again.folders[1]->imap_name, "Two");
  // The temporary file has been renamed over folder.xml, so none may remain after a successful
  // save.
  EXPECT_FALSE(std::filesystem::exists(home_ + "folder.xml.tmp"));
}

TEST_F(FolderTest, ClientNames) {
  struct Case {
    const char *client;
    bool valid;
    const char *utf8;
  };
  // The valid names cover plain ASCII, an encoded run and the escaped ampersand "&-". The refused
  // ones hold a raw byte above 0x7F and a control character.
  const Case kCases[] = {
      {"Archive", true, "Archive"},
      {"&ZeVnLIqe-", true, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e"},
      {"a&-b", true, "a&b"},
      {"b\xe4", false, ""},
      {"tab\there", false, ""},
  };
  for (const Case &c : kCases) {
    std::string utf8;
    EXPECT_EQ(folder_name_from_client(c.client, &utf8), c.valid) << c.client;
    // The output is compared only for accepted names, as its content after a refusal is not part
    // of the check.
    if (c.valid) {
      EXPECT_EQ(utf8, c.utf8) << c.client;
      // Converting back must give the client's exact spelling, since LIST returns names in this
      // form.
      EXPECT_EQ(folder_name_to_client(utf8), c.client);
    }
  }
}

}  // namespace
