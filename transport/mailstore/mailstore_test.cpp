#include "transport/mailstore/mailstore.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"

#include <unistd.h>
#include "transport/smtp/smtp_peer_testing.h"

namespace {

std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string temp_path(const char *name) {
  return std::string("/tmp/corvane-mailstore-") + std::to_string(getpid()) + "-" + name;
}

// A store that answers each command by the table (default "250 ok"; data
// lines of a store get no answer until the end line).
SmtpTestPeer store(std::map<std::string, std::string> replies) {
  return SmtpTestPeer("", [replies](const std::string &line) -> std::string {
    for (const auto &[prefix, reply] : replies)
      if (prefix == "." ? line == "." : line.rfind(prefix, 0) == 0) return reply;
    for (const char *word : {"getmaillist", "delmail", "getmail", "get:", "addmail", "to:",
                             "mbtype:"})
      if (line.rfind(word, 0) == 0) return "250 ok";
    return line == "data" || line == "." ? "250 ok" : "";
  });
}

TEST(MailStore, ListsEntriesAndRefusesOutsideTheGoodClass) {
  {
    auto peer = store({{"getmaillist:ann@d.test:new",
                        "250 here\r\n2\r\nid1\t10\r\n..dotted\t20\r\nextra\t1\r\n."}});
    char **list = mailstore_get_mail_list("127.0.0.1", peer.port(), "ann@d.test", nullptr);
    ASSERT_NE(list, nullptr);
    EXPECT_STREQ(list[0], "id1\t10");
    EXPECT_STREQ(list[1], ".dotted\t20");
    EXPECT_EQ(list[2], nullptr);  // lines past the count are dropped
    for (char **p = list; *p; ++p) Sys_x_Free(*p);
    Sys_x_Free(list);
    EXPECT_NE(peer.received().find("getmaillist\r\ngetmaillist:ann@d.test:new\r\n"), std::string::npos);
  }
  for (const char *reply : {"250 none\r\n0\r\n.", "300 odd", "199 odd", "550 no"}) {
    auto peer = store({{"getmaillist:", reply}});
    EXPECT_EQ(mailstore_get_mail_list("127.0.0.1", peer.port(), "a@d.test", "new"), nullptr) << reply;
  }
}

TEST(MailStore, FetchUnstuffsAndACutReplyIsNoMessage) {
  std::string path = temp_path("fetch");
  {
    auto peer = store({{"get:a@d.test:m1", "250 ok\r\nSubject: x\r\n\r\n..one dot\r\n..\r\n."}});
    EXPECT_EQ(mailstore_fetch_mail("127.0.0.1", peer.port(), "a@d.test", "m1", path.c_str()), 0);
    EXPECT_EQ(slurp(path), "Subject: x\r\n\r\n.one dot\r\n.\r\n");
  }
  {
    auto peer = store({{"get:", "250 ok\r\nSubject: cut\r\n<close>"}});
    EXPECT_EQ(mailstore_fetch_mail("127.0.0.1", peer.port(), "a@d.test", "m1", path.c_str()), -8);
    EXPECT_FALSE(Sys_x_FileExists(path.c_str()));
  }
  const struct {
    const char *refused;
    int result;
  } steps[] = {{"getmail", -5}, {"get:", -6}};
  for (const auto &s : steps) {
    auto peer = store({{s.refused, "554 no"}});
    EXPECT_EQ(mailstore_fetch_mail("127.0.0.1", peer.port(), "a@d.test", "m1", path.c_str()), s.result)
        << s.refused;
  }
  EXPECT_EQ(mailstore_fetch_mail("no.such.host", 1, "a@d.test", "m1", path.c_str()), -2);
  (void)Sys_x_DeleteFile(path.c_str());
}

TEST(MailStore, DeleteAndStoreStepResults) {
  const struct {
    const char *refused;
    int result;
  } deletes[] = {{"none", 0}, {"delmail:", -5}, {"delmail", -4}};
  for (const auto &d : deletes) {
    auto peer = store({{d.refused, "500 no"}});
    EXPECT_EQ(mailstore_delete_mail("127.0.0.1", peer.port(), "a@d.test", "m1"), d.result) << d.refused;
  }
  EXPECT_EQ(mailstore_delete_mail("bad host", 1, "a@d.test", "m1"), -1);

  std::string path = temp_path("add");
  std::ofstream(path, std::ios::binary) << "PREAMBLE" << "Subject: s\r\n\r\n.starts with a dot\r\nend\r\n";
  {
    auto peer = store({});
    EXPECT_EQ(mailstore_add_mail("127.0.0.1", peer.port(), "a@d.test", "new", path.c_str(), 8), 0);
    EXPECT_EQ(peer.received(),
              "addmail\r\nto:a@d.test\r\nmbtype:new\r\ndata\r\n"
              "Subject: s\r\n\r\n..starts with a dot\r\nend\r\n.\r\n");
  }
  const struct {
    const char *refused;
    int result;
  } adds[] = {{"addmail", -5}, {"to:", -7}, {"mbtype:", -8}, {"data", -9}, {".", -9}};
  for (const auto &a : adds) {
    auto peer = store({{a.refused, "451 later"}});
    EXPECT_EQ(mailstore_add_mail("127.0.0.1", peer.port(), "a@d.test", "new", path.c_str(), 8), a.result)
        << a.refused;
  }
  (void)Sys_x_DeleteFile(path.c_str());
}

}  // namespace
