// The learned spam IP list: the file as read and written, duplicates,
// removal, paging, and the refresh that must not read back its own save.
#include "filtering/antispam/spamip_list.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sys/sys_x.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/sys/test_temp_dir.h"

namespace {

// Exercises the list against real files in a temporary directory: loading, saving, paging,
// refreshing and use from several threads. Most tests write a file and load it first, because the
// load is what gives the list the path that later saves and refreshes use. Results are often
// checked by loading the saved file into a second list, which shows what reached the disk apart
// from what is in memory. The deleter lets a unique_ptr release lists through spamip_list_free.
struct ListFree {
  void operator()(SpamIpList *list) const { spamip_list_free(list); }
};
using ListPtr = std::unique_ptr<SpamIpList, ListFree>;

class SpamIpListTest : public TempDirTest {
 protected:
  // Starts empty and without a path for each test, so a save fails until something has been
  // loaded.
  ListPtr list{spamip_list_new()};
  std::string file() const { return path("spamiplist.xml"); }
  // count is a local copy that the call overwrites with the number listed. Null, the answer when
  // nothing was listed, becomes an empty string here.
  std::string page(int start, int count) {
    int total = 0;
    char *text = spamip_list_page(list.get(), start, &count, &total);
    std::string out = text ? text : "";
    Sys_x_Free(text);
    return out;
  }
};

// Root and child names are compared by prefix only, so "spamiplistx" and "ipaddr" are accepted
// while "x" is passed over. A foreign root is no error: the load returns 0 with an empty list.
TEST_F(SpamIpListTest, ReadsTheFileForms) {
  const struct {
    const char *name;
    std::string file;
    int result;
    std::vector<std::string> listed, unlisted;
  } cases[] = {
      {"as written",
       "<?xml encoding=\"UTF-8\"?>\r\n<spamiplist>\r\n<ip>192.0.2.1</ip>\r\n</spamiplist>", 0,
       {"192.0.2.1"}, {"192.0.2.2"}},
      {"mask after a slash", "<spamiplist><ip>10.1.2.3/255.255.255.0</ip></spamiplist>", 0,
       {"10.1.2.3"}, {"10.1.2.4"}},
      {"longer names, bad addresses skipped",
       "<spamiplistx><ipaddr>10.0.0.1</ipaddr><ip>300.1.1.1</ip><ip></ip><x>10.0.0.2</x>"
       "<ip>bogus</ip></spamiplistx>",
       0, {"10.0.0.1"}, {"10.0.0.2"}},
      {"other root", "<list><ip>10.0.0.1</ip></list>", 0, {}, {"10.0.0.1"}},
  };
  for (const auto &c : cases) {
    put("spamiplist.xml", c.file);
    // A new list for each row keeps the addresses of one file from answering for another.
    ListPtr fresh(spamip_list_new());
    EXPECT_EQ(spamip_list_load(fresh.get(), file().c_str()), c.result) << c.name;
    for (const std::string &ip : c.listed)
      EXPECT_TRUE(spamip_contains_text(fresh.get(), ip.c_str())) << c.name << " " << ip;
    for (const std::string &ip : c.unlisted)
      EXPECT_FALSE(spamip_contains_text(fresh.get(), ip.c_str())) << c.name << " " << ip;
  }
}

TEST_F(SpamIpListTest, BadFilesKeepTheRecords) {
  put("spamiplist.xml", "<spamiplist><ip>10.0.0.1</ip></spamiplist>");
  ASSERT_EQ(spamip_list_load(list.get(), file().c_str()), 0);
  put("spamiplist.xml", "<spamiplist><ip>10.0.0.2</ip>");  // not well formed
  // The parse fails before the records are replaced, so the old ones survive.
  EXPECT_EQ(spamip_list_load(list.get(), file().c_str()), 1);
  EXPECT_TRUE(spamip_contains_text(list.get(), "10.0.0.1"));
  // An unreadable file returns 0 and keeps the records, yet the path is remembered: a save after
  // this line would go to missing.xml.
  EXPECT_EQ(spamip_list_load(list.get(), path("missing.xml").c_str()), 0);
  EXPECT_TRUE(spamip_contains_text(list.get(), "10.0.0.1"));
  EXPECT_EQ(spamip_list_load(list.get(), nullptr), 0);
}

TEST_F(SpamIpListTest, SavesTheWholeListInOrderAndReadsItBack) {
  put("spamiplist.xml", "<spamiplist><ip>10.0.0.9</ip></spamiplist>");
  ASSERT_EQ(spamip_list_load(list.get(), file().c_str()), 0);
  EXPECT_EQ(spamip_add_text(list.get(), "192.0.2.10", false), 0);
  EXPECT_EQ(spamip_add_text(list.get(), "192.0.2.10", false), 0);  // listed once
  EXPECT_EQ(spamip_add_text(list.get(), "198.51.100.7", true), 0);
  EXPECT_EQ(get("spamiplist.xml"),
            "<?xml encoding=\"UTF-8\"?>\r\n<spamiplist>\r\n<ip>10.0.0.9</ip>\r\n"
            "<ip>192.0.2.10</ip>\r\n<ip>198.51.100.7</ip>\r\n</spamiplist>");
  // The temporary file was renamed over the list, so nothing remains under its own name.
  EXPECT_FALSE(Sys_x_FileExists((file() + ".tmp").c_str()));
  ListPtr again(spamip_list_new());
  ASSERT_EQ(spamip_list_load(again.get(), file().c_str()), 0);
  EXPECT_EQ(spamip_count(again.get()), 3);
  EXPECT_TRUE(spamip_contains(again.get(), Sys_x_InetAddr("198.51.100.7")));
  // Bad text is turned down before the list is touched, so no save is started even though one is
  // asked for.
  EXPECT_EQ(spamip_add_text(list.get(), "not an ip", true), ERR_PEER_ADDRESS);
  EXPECT_EQ(spamip_add_text(list.get(), nullptr, true), ERR_PEER_ADDRESS);
}

TEST_F(SpamIpListTest, ARemovedDuplicateStaysRemoved) {
  put("spamiplist.xml",
      "<spamiplist><ip>10.0.0.1</ip><ip>10.0.0.2</ip><ip>10.0.0.1</ip></spamiplist>");
  ASSERT_EQ(spamip_list_load(list.get(), file().c_str()), 0);
  // Three entries give two records, as the load keeps the first copy of an address only.
  EXPECT_EQ(spamip_count(list.get()), 2);
  EXPECT_EQ(spamip_remove_text(list.get(), "10.0.0.1", true), 0);
  EXPECT_FALSE(spamip_contains_text(list.get(), "10.0.0.1"));
  // The second list proves that the save dropped both copies from the file; otherwise the address
  // would return at the next load.
  ListPtr again(spamip_list_new());
  ASSERT_EQ(spamip_list_load(again.get(), file().c_str()), 0);
  EXPECT_FALSE(spamip_contains_text(again.get(), "10.0.0.1"));
  EXPECT_TRUE(spamip_contains_text(again.get(), "10.0.0.2"));
  EXPECT_EQ(spamip_remove_text(list.get(), "10.9.9.9", true), 0);  // not listed: no change
}

// The address goes into memory before the save is tried. The caller gets the save's error, but the
// address is listed all the same.
TEST_F(SpamIpListTest, SaveWithoutPathFails) {
  EXPECT_EQ(spamip_add_text(list.get(), "10.0.0.1", true), ERR_FILE_CREATE);
  EXPECT_TRUE(spamip_contains_text(list.get(), "10.0.0.1"));
}

TEST_F(SpamIpListTest, Pages) {
  put("spamiplist.xml", "<spamiplist></spamiplist>");
  ASSERT_EQ(spamip_list_load(list.get(), file().c_str()), 0);
  for (int i = 1; i <= 12; i++)
    ASSERT_EQ(spamip_add_text(list.get(), ("10.0.0." + std::to_string(i)).c_str(), false), 0);
  const struct {
    int start, count;
    std::string text;
    int listed;
  } cases[] = {
      {10, 5, "10.0.0.11\r\n10.0.0.12", 2},
      {0, 2, "10.0.0.1\r\n10.0.0.2", 2},
      {12, 5, "", 0},
      {3, 0, "", 0},
  };
  for (const auto &c : cases) {
    // count goes in as the number wanted and comes back as the number listed; total is set even
    // when the page is empty.
    int count = c.count, total = 0;
    char *text = spamip_list_page(list.get(), c.start, &count, &total);
    EXPECT_EQ(text ? std::string(text) : "", c.text) << c.start;
    EXPECT_EQ(count, c.listed) << c.start;
    EXPECT_EQ(total, 12) << c.start;
    Sys_x_Free(text);
  }
}

TEST_F(SpamIpListTest, RefreshSeesOutsideEditsOnlyOnce) {
  put("spamiplist.xml", "<spamiplist><ip>10.0.0.1</ip></spamiplist>");
  ASSERT_EQ(spamip_list_load(list.get(), file().c_str()), 0);
  // The load stored the file's write time, and an equal time means no change.
  EXPECT_EQ(spamip_list_refresh(list.get()), 0);
  // Our own save is not read back.
  ASSERT_EQ(spamip_add_text(list.get(), "10.0.0.2", true), 0);
  // The save stores the write time of the file it has just put in place, so this refresh finds the
  // times equal.
  EXPECT_EQ(spamip_list_refresh(list.get()), 0);
  // An outside edit is read once.
  put("spamiplist.xml", "<spamiplist><ip>10.0.0.3</ip></spamiplist>");
  EXPECT_EQ(spamip_list_refresh(list.get()), 1);
  EXPECT_EQ(spamip_list_refresh(list.get()), 0);
  EXPECT_EQ(page(0, 10), "10.0.0.3");
  // A deleted file empties the list, once.
  ASSERT_EQ(Sys_x_DeleteFile(file().c_str()), 0);
  // The refresh clears the records and sets the stored time to 0; with that 0 the next refresh
  // takes the missing file as known and returns 0.
  EXPECT_EQ(spamip_list_refresh(list.get()), 1);
  EXPECT_EQ(spamip_count(list.get()), 0);
  EXPECT_EQ(spamip_list_refresh(list.get()), 0);
}

// Adds from several threads while others look up: every address ends up
// listed once and in the saved file.
TEST_F(SpamIpListTest, ConcurrentAddsAndSaves) {
  // The load is needed for its path, without which the saves in the threads would fail.
  put("spamiplist.xml", "<spamiplist></spamiplist>");
  ASSERT_EQ(spamip_list_load(list.get(), file().c_str()), 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        // The thread number is the third octet, so the threads add 4 * 25 = 100 different
        // addresses. The 10.9.x.1 addresses are never added and must not be found at any moment.
        std::string ip = "10.0." + std::to_string(t) + "." + std::to_string(i);
        EXPECT_FALSE(spamip_contains_text(list.get(), ("10.9." + std::to_string(t) + ".1").c_str()));
        // Each thread saves at i = 0, 5, 10, 15 and 20, so saves overlap with adds and look-ups of
        // the other threads.
        EXPECT_EQ(spamip_add_text(list.get(), ip.c_str(), i % 5 == 0), 0);
      }
    });
  for (std::thread &t : threads) t.join();
  // Addresses added after a thread's last save, from i = 21 on, may be in memory only; this save
  // puts them in the file before it is read back.
  ASSERT_EQ(spamip_list_save(list.get()), 0);
  ListPtr again(spamip_list_new());
  ASSERT_EQ(spamip_list_load(again.get(), file().c_str()), 0);
  EXPECT_EQ(spamip_count(again.get()), 100);
}

}  // namespace
