// The spool file of a fetched message: the agent's envelope and its own
// X-QZ fields first, then the message with every X-QZ field of its header
// section (continuation lines and lines longer than a read buffer
// included) left out, and the body exactly as fetched.
#include "access/pop3agent/pop3agent.h"

#include "core/user.h"
#include "foundation/sys/err.h"
#include "transport/spool/spool_test_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Pop3AgentCommit, HeaderXqzFieldsDroppedBodyKept) {
  const std::string longer(6000, 'v');  // past the 4096-byte line buffer
  struct Case {
    const char *name;
    std::string fetched, kept;  // the message, what follows the agent's own lines
  } cases[] = {
      {"plain", "Subject: s\r\n\r\nbody\r\n", "Subject: s\r\n\r\nbody\r\n"},
      {"fields and continuations",
       "X-QZ: a;b\r\nFrom: f\r\nx-qz-filter: y\r\n\tmore\r\nX-QZ-CommitType: ErrorResponse\r\n"
       "Subject: s\r\n\r\nX-QZ: in the body stays\r\n",
       "From: f\r\nSubject: s\r\n\r\nX-QZ: in the body stays\r\n"},
      {"long fields", "X-QZ-Long: " + longer + "\r\nX-Other: " + longer + "\r\n\r\nb\r\n",
       "X-Other: " + longer + "\r\n\r\nb\r\n"},
      {"no body", "Subject: only\r\nX-QZ: x\r\n", "Subject: only\r\n"},
      {"folded field that is not X-QZ", "Subject: a\r\n b\r\n\r\n.\r\n",
       "Subject: a\r\n b\r\n\r\n.\r\n"},
  };
  char domain[] = "d.test", name[] = "bob";
  UserInfo user{};
  user.domain = domain;
  user.username = name;
  Pop3AgentAccount account;
  account.server = "pop.far.test";
  account.username = "far";
  for (const Case &c : cases) {
    SpoolTestQueue queue;
    std::string fetched = queue.dir().write("fetched", c.fetched);
    ASSERT_EQ(pop3agent_commit_message(&user, fetched.c_str(), account), 0)
        << c.name << ": " << err_get_text();
    std::string spool = queue.take_next();
    size_t data = spool.find("<<MAIL-DATA>>\r\n");
    ASSERT_NE(data, std::string::npos) << c.name;
    EXPECT_NE(spool.substr(0, data).find("RCPT TO: <bob@d.test>\r\n"), std::string::npos) << c.name;
    std::string own = "<<MAIL-DATA>>\r\nX-QZ-POP3AGENT: far@pop.far.test\r\n"
                      "X-QZ: pop.far.test;pop.far.test;127.0.0.1;d.test;far;bob;pop3agent\r\n";
    EXPECT_EQ(spool.substr(data), own + c.kept) << c.name;
  }
}

TEST(Pop3AgentCommit, RefusedInputsQueueNothing) {
  SpoolTestQueue queue;
  Pop3AgentAccount account;
  account.server = "pop.far.test";
  account.username = "far";
  char domain[] = "d.test", name[] = "bob", bad[] = "bob>\r\nRCPT TO: <x";
  UserInfo user{};
  user.domain = domain;
  user.username = name;
  std::string fetched = queue.dir().write("fetched", "Subject: s\r\n\r\nb\r\n");
  EXPECT_LT(pop3agent_commit_message(nullptr, fetched.c_str(), account), 0);
  EXPECT_LT(pop3agent_commit_message(&user, queue.dir().file("missing").c_str(), account), 0);
  user.username = bad;
  EXPECT_LT(pop3agent_commit_message(&user, fetched.c_str(), account), 0);
  EXPECT_EQ(queue.take_next(), "");
}

}  // namespace
