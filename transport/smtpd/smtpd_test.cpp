// Spool line 1, the Received header and the session list of the ESMTP server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "foundation/sys/file.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "transport/smtpd/smtpd.h"
#include "transport/smtpd/smtpd_private.h"

namespace {

// Returns the new directory with a trailing slash, or an empty text if it cannot be made.
std::string temp_dir() {
  char pattern[] = "/tmp/smtpd_test_XXXXXX";
  const char *dir = mkdtemp(pattern);
  return dir ? std::string(dir) + "/" : std::string();
}

std::string first_line(const char *domain) {
  std::string path = temp_dir() + "line1";
  BufFile *file = Sys_x_OpenWrite(path.c_str(), 0, 1);
  EXPECT_NE(file, nullptr);
  EXPECT_EQ(spool_write_first_line(file, "helo.test", "10.0.0.1", domain, "10.0.0.2", "agent"), 0);
  Sys_x_Close(file);
  char *text = file_read_all(path.c_str());
  std::string out = text ? text : "";
  Sys_x_Free(text);
  return out;
}

// The date field changes with the clock, so each line is checked by its start and its end. The
// second case pins the single blank written for an empty domain.
TEST(SmtpdSpool, FirstLineFieldsAndBlankDomain) {
  struct Case {
    const char *domain;
    const char *head;
  } cases[] = {
      {"mail.test", "helo.test;10.0.0.1;mail.test;10.0.0.2;"},
      {"", "helo.test;10.0.0.1; ;10.0.0.2;"},
  };
  for (const Case &c : cases) {
    std::string line = first_line(c.domain);
    EXPECT_EQ(line.rfind(c.head, 0), 0u) << line;
    // The last field with its ';' and CR LF is 8 characters long.
    EXPECT_EQ(line.substr(line.size() - 8), ";agent\r\n") << line;
  }
}

// The date is passed in as text, so the whole header can be compared, folding included.
TEST(SmtpdSpool, ReceivedHeader) {
  EXPECT_EQ(smtp_build_received("10.0.0.1", "mail.test", "192.0.2.7", "S1F",
                                "Thu, 01 Jan 1970 00:00:00 +0000"),
            "Received: from 10.0.0.1\r\n\tby mail.test([192.0.2.7]) with SMTP\r\n\tid S1F;\r\n"
            "\tThu, 01 Jan 1970 00:00:00 +0000\r\n");
}

TEST(SmtpdSessions, EmptyListGivesNullText) {
  // Neither start value is zero, so the checks below prove that the call sets both counts even
  // when it returns no text.
  int count = 5;
  int total = -1;
  EXPECT_EQ(smtpd_session_list_text(3, &count, &total), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(total, 0);
}

// The null sender "<>" gives an empty list and a false result, so a caller that wants to accept it
// cannot go by the result alone.
TEST(SmtpdAddresses, EnvelopeLines) {
  struct Case {
    const char *line;
    std::vector<std::string> addresses;
  } cases[] = {
      {"RCPT TO:<a@b.test>", {"a@b.test"}},
      {"RCPT TO:<a@b.test, c@d.test>", {"a@b.test", "c@d.test"}},
      {"MAIL FROM:<>", {}},
      {"MAIL FROM: x@y.test", {"x@y.test"}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> got;
    bool ok = smtpd_parse_addresses(c.line, &got);
    // The result is true exactly when the case expects at least one address.
    EXPECT_EQ(ok, !c.addresses.empty()) << c.line;
    EXPECT_EQ(got, c.addresses) << c.line;
  }
}

// A RCPT line may name several paths; each is read like a whole line.
TEST(SmtpdAddresses, RcptLinesWithSeveralPaths) {
  struct Case {
    const char *line;
    std::vector<std::string> addresses;
  } cases[] = {
      {"RCPT TO:<a@b.test>", {"a@b.test"}},
      {"RCPT TO:<a@b.test>,<c@d.test>", {"a@b.test", "c@d.test"}},
      {"RCPT TO:<a@b.test> ; <c@d.test>,<e@f.test,g@h.test>",
       {"a@b.test", "c@d.test", "e@f.test", "g@h.test"}},
      {"RCPT TO:<@relay.test:a@b.test>,<c@d.test>", {"a@b.test", "c@d.test"}},
      // Text after the last path is not an address.
      {"RCPT TO:<a@b.test> NOTIFY=NEVER", {"a@b.test"}},
      {"RCPT TO: a@b.test, c@d.test", {"a@b.test", "c@d.test"}},
      // An empty path among others is no path.
      {"RCPT TO:<a@b.test>,<>", {}},
      {"RCPT TO:<>", {}},
  };
  for (const Case &c : cases) {
    std::vector<std::string> got;
    bool ok = smtpd_parse_rcpt_addresses(c.line, &got);
    EXPECT_EQ(ok, !c.addresses.empty()) << c.line;
    // The list is compared only after success; what a refused line leaves in it is not fixed by
    // this test.
    if (ok) EXPECT_EQ(got, c.addresses) << c.line;
  }
}

}  // namespace

namespace {

bool fake_account(const char *user, const char *domain, SmtpAccount *account) {
  if (std::string(user) != "demo" || std::string(domain) != "demo.test") return false;
  *account = SmtpAccount{};
  Sys_x_Snprintf(account->user, sizeof account->user, "%s", user);
  Sys_x_Snprintf(account->domain, sizeof account->domain, "%s", domain);
  account->enabled = true;
  return true;
}

// The unknown user is tried first on the same session, to show that a failed login changes neither
// the state nor the authentication and does not hinder the later one.
TEST(SmtpdLogin, LoggedInAccountOnlyForAKnownAccount) {
  SmtpDirectoryOps ops{};
  ops.account_find = fake_account;
  smtpd_set_directory_ops(&ops);
  auto session = std::make_unique<SmtpSession>();
  session->state = SMTP_STATE_HELO;
  EXPECT_FALSE(smtpd_session_login(session.get(), "ghost", "demo.test"));
  EXPECT_EQ(session->state, SMTP_STATE_HELO);
  EXPECT_FALSE(smtpd_authenticated(session.get()));
  EXPECT_TRUE(smtpd_session_login(session.get(), "demo", "demo.test"));
  EXPECT_EQ(session->state, SMTP_STATE_AUTHENTICATED);
  EXPECT_TRUE(smtpd_authenticated(session.get()));
  // The logon name is the user and the domain joined by '@'.
  EXPECT_STREQ(session->logon_user, "demo@demo.test");
  EXPECT_TRUE(session->has_auth_account);
  smtpd_set_directory_ops(nullptr);
}

}  // namespace
