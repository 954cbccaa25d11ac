// Loop check, posting permissions and display-name addresses.
#include "transport/deliver/spool_msg_lists.h"

#include "core/group.h"
#include "foundation/sys/err.h"
#include "transport/deliver/deliver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;

class ListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer, and dir_ is set
    // only after it has succeeded.
    std::string templ = (fs::temp_directory_path() / "corvane-lists-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // The error_code overload keeps a failed clean-up from throwing out of TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Loads a spool file whose message begins with headers.
  std::unique_ptr<SpoolMessage, void (*)(SpoolMessage *)> load(const std::string &headers,
                                                               const char *agent = "test") {
    // The counter gives each load its own file (m0, m1, ...), so one test can hold several
    // messages.
    std::string p = dir_ + "/m" + std::to_string(n_++);
    // The stream is a temporary: it is closed at the end of this statement, before spoolmsg_load
    // opens the file. The caller's headers must end in CRLF, because the Subject line follows them
    // directly.
    std::ofstream(p, std::ios::binary)
        << "h;127.0.0.1;x.test;127.0.0.1;date;" << agent
        << "\r\nx.test\r\nS1\r\nMAIL FROM:<s@x.test>\r\nRCPT TO:<r@x.test>\r\n<<MAIL-DATA>>\r\n"
        << headers << "Subject: t\r\n\r\nbody\r\n";
    // The pointer is null when loading fails, so tests assert it before use.
    return {spoolmsg_load(p.c_str(), SPOOL_LOAD_SPOOL, 0), spoolmsg_free};
  }
  std::string dir_;
  int n_ = 0;
};

TEST_F(ListsTest, LoopCheckAtTheReceivedLimit) {
  std::string received;
  // Both spellings alternate, 8 of each. If only one were counted, the total would never pass the
  // limit of 16 and the second check below would fail.
  for (int i = 0; i < 16; i++) received += (i % 2 ? "received: a\r\n" : "Received: b\r\n");
  auto ok = load(received);
  ASSERT_TRUE(ok);
  EXPECT_EQ(spoolmsg_check_loop(ok.get()), 0);
  auto loop = load(received + "Received: c\r\n");
  ASSERT_TRUE(loop);
  EXPECT_EQ(spoolmsg_check_loop(loop.get()), ERR_MAIL_LOOP);
}

TEST_F(ListsTest, PostingPermissions) {
  // The two senders differ in domain, which decides the "domain" rows against list.test, and in
  // the last field. Both have the 7 fields without which no sender is found.
  const char *xqz_other = "X-QZ: 1;2;3;4;s@other.test;6;smtp\r\n";
  const char *xqz_local = "X-QZ: 1;2;3;4;s@list.test;6;local\r\n";
  struct Case {
    const char *headers;
    const char *allowed;
    const char *members;
    bool expected;
  } cases[] = {
      {xqz_other, "", "", true},
      {xqz_other, "all", "", true},
      {xqz_other, "domain", "", false},
      {xqz_local, "domain", "", true},
      {xqz_other, "local", "", false},
      {xqz_local, "auth", "", true},
      {xqz_other, "department", "a@x.test,S@OTHER.test", true},
      {xqz_other, "department", "a@x.test", false},
      {xqz_other, "nobody@x.test;s@other.test", "", true},
      {"", "all", "", false},                       // no X-QZ: refused
      {"X-QZ: 1;2;3;4;noat;6;smtp\r\n", "all", "", false},
      // A copy this list already distributed is not distributed again.
      {"X-QZ-Department: list@list.test\r\nX-QZ: 1;2;3;4;s@other.test;6;smtp\r\n", "all", "",
       false},
  };
  for (const Case &c : cases) {
    auto m = load(c.headers);
    ASSERT_TRUE(m);
    EXPECT_EQ(deliver_list_allowed("list", "list.test", m.get(), c.allowed, "department",
                                   c.members, "X-QZ-Department"),
              c.expected)
        << c.headers << " / " << c.allowed;
  }
}

TEST_F(ListsTest, GroupPermissionWildcardsAndAdmin) {
  GroupRecord g;
  g.address = "team@list.test";
  g.members = {{"*", "other.test"}};
  struct Case {
    const char *receivecond;
    const char *sender;
    // In "domain;group" the first word fails, since other.test is not list.test, and the second
    // one grants.
    bool expected;
  } cases[] = {{"group", "s@other.test", true},    {"group", "s@third.test", false},
               {"admin", "team@list.test", true},  {"admin", "s@other.test", false},
               {"domain;group", "s@other.test", true}, {"", "anyone@x.test", true}};
  for (const Case &c : cases) {
    g.receivecond = c.receivecond;
    auto m = load(std::string("X-QZ: 1;2;3;4;") + c.sender + ";6;smtp\r\n");
    ASSERT_TRUE(m);
    EXPECT_EQ(deliver_group_allowed("team", "list.test", m.get(), &g), c.expected)
        << c.receivecond << " " << c.sender;
  }
  auto looped = load("X-QZ-Group: team@list.test\r\nX-QZ: 1;2;3;4;s@other.test;6;smtp\r\n");
  // An empty condition would admit any sender, so the refusal can only come from the loop header.
  g.receivecond = "";
  EXPECT_FALSE(deliver_group_allowed("team", "list.test", looped.get(), &g));
}

TEST(AddrDisplay, Forms) {
  struct Case {
    const char *text;
    int rc;
    const char *name;
    const char *address;
  } cases[] = {{"  Jane Doe <jane@x.test>", 0, "Jane Doe", "jane@x.test"},
               {"jane@x.test", 0, "", "jane@x.test"},
               {"\t< jane@x.test >", 0, "", "jane@x.test"},
               {"Jane <jane@x.test", ERR_BAD_TAG_ADDRESS, "", ""},
               {"   ", ERR_BAD_TAG_ADDRESS, "", ""}};
  for (const Case &c : cases) {
    char name[64] = "", address[64] = "";
    EXPECT_EQ(addr_parse_display(c.text, name, sizeof name, address, sizeof address), c.rc)
        << c.text;
    // The outputs are compared for successful forms only; for the failing rows just the return
    // code counts.
    if (c.rc == 0) {
      EXPECT_STREQ(name, c.name);
      EXPECT_STREQ(address, c.address);
    }
  }
  // Five bytes hold four characters and the terminator, and the cut still returns 0. The null name
  // buffer shows that this part may be left out.
  char small[5];
  ASSERT_EQ(addr_parse_display("abcdefgh@x.test", nullptr, 0, small, sizeof small), 0);
  EXPECT_STREQ(small, "abcd");
}

}  // namespace
