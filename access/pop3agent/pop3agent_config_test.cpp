#include "access/pop3agent/pop3agent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Pop3AgentConfig, AccountsByPrefixWithDefaultsAndBadFilesGiveNone) {
  const char *text =
      "<pop3agentlist>"
      " <account1><server>pop.example.test</server><username>ann</username>"
      "  <password>secret</password><removemessage>TRUE</removemessage>"
      "  <moveto>Fetched</moveto><ssl>true</ssl><port>995</port></account1>"
      " <accountX><serveraddress>10.0.0.1</serveraddress><username>bob&sp;b</username>"
      "  <port>-3</port></accountX>"
      " <other><server>ignored</server><username>x</username></other>"
      " <account><username>no server</username></account>"
      "</pop3agentlist>";
  std::vector<Pop3AgentAccount> a = pop3agent_parse_config(text, "u", "d.test", "f");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].server, "pop.example.test");
  EXPECT_EQ(a[0].port, 995u);
  EXPECT_TRUE(a[0].removemessage);
  EXPECT_TRUE(a[0].ssl);
  EXPECT_EQ(a[0].moveto, "Fetched");
  EXPECT_EQ(a[0].username, "ann");
  EXPECT_EQ(a[1].server, "10.0.0.1");
  EXPECT_EQ(a[1].username, "bob b");  // texts unescaped
  EXPECT_EQ(a[1].port, 110u);         // 0, negative or absent
  EXPECT_FALSE(a[1].removemessage);
  EXPECT_FALSE(a[1].ssl);
  for (const char *bad : {"<pop3agent><account>", "", "<other><account><server>s</server>"
                                                      "<username>u</username></account></other>"})
    EXPECT_TRUE(pop3agent_parse_config(bad, "u", "d.test", "f").empty()) << bad;
}

TEST(Pop3AgentConfig, UidlLines) {
  const struct {
    const char *line;
    bool ok;
    uint32_t number;
    const char *uid;
  } cases[] = {
      {"1 abc", true, 1, "abc"},
      {"12\tX-y.z", true, 12, "X-y.z"},
      {"3   spaced  ", true, 3, "spaced"},
      {"4 uid\r\n", true, 4, "uid"},
      {"0 zero", false, 0, ""},
      {"x abc", false, 0, ""},
      {"5", false, 0, ""},
      {"5 ", false, 0, ""},
      {"99999999999 big", false, 0, ""},
      {"", false, 0, ""},
  };
  for (const auto &c : cases) {
    uint32_t n = 0;
    std::string uid;
    EXPECT_EQ(pop3agent_parse_uidl_line(c.line, &n, &uid), c.ok) << c.line;
    if (c.ok) {
      EXPECT_EQ(n, c.number) << c.line;
      EXPECT_EQ(uid, c.uid) << c.line;
    }
  }
}

TEST(Pop3AgentConfig, NewMessagesAreTheListedOnesNotSeen) {
  std::vector<Pop3AgentNew> fresh;
  int skipped = 0;
  // First run: everything is new, in listing order; a bad listing line is
  // skipped, not the end of the comparison.
  ASSERT_TRUE(pop3agent_new_messages("", "1 a\r\n2 b\r\nbroken\r\n3 c\r\n", &fresh, &skipped));
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[2].uid, "c");
  EXPECT_EQ(fresh[2].number, 3u);
  EXPECT_EQ(skipped, 1);
  // Numbers move when the server deletes; the UID is what counts.
  ASSERT_TRUE(pop3agent_new_messages("1 a\r\n3 c\r\n", "1 b\r\n2 c\r\n3 d\r\n", &fresh, nullptr));
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0].uid, "b");
  EXPECT_EQ(fresh[1].uid, "d");
  EXPECT_EQ(fresh[1].number, 3u);
  // A damaged seen file fetches nothing (the file stays for the operator).
  EXPECT_FALSE(pop3agent_new_messages("1 a\r\ngarbage\r\n", "1 a\r\n2 b\r\n", &fresh, nullptr));
  EXPECT_TRUE(fresh.empty());
}

TEST(Pop3AgentConfig, UidFileNamesStayInTheHomeDirectory) {
  const struct {
    const char *user, *server, *name;
  } cases[] = {
      {"ann", "pop.example.test", "ann@pop.example.test.lastpop3.uid"},
      {"../../etc", "x", "_._.._etc@x.lastpop3.uid"},
      {".hidden", "h", "_hidden@h.lastpop3.uid"},
      {"a\\b", "c/d", "a_b@c_d.lastpop3.uid"},
      {"tab\tnl\n", "s", "tab_nl_@s.lastpop3.uid"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(pop3agent_uid_file_name(c.user, c.server), c.name) << c.user;
}

}  // namespace
