// DATA of one session over a loopback connection: a stop during DATA ends
// the session without taking the message, and only a logged-in sender gets
// the copy in its "send" folder, which holds the message and no envelope;
// X-QZ fields from clients stay out of the stored message.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/file.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "transport/smtpd/smtpd.h"
#include "transport/smtpd/smtpd_private.h"

namespace {

int g_commits = 0;
std::string g_spool_path;
void *file_create(char *path, size_t size) {
  snprintf(path, size, "%s", g_spool_path.c_str());
  return &g_commits;
}
int count_commit(void *, int) { return ++g_commits, 0; }
void no_discard(void *) {}

// A session in front of a loopback connection whose client end the test
// writes to and reads from; the spool is a fake that counts commits.
class DataSession : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/smtpd_data_test_XXXXXX";
    const char *made = mkdtemp(pattern);
    ASSERT_NE(made, nullptr);
    dir_ = made;
    listener_ = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    SysSockAddr any{}, bound{};
    Sys_x_MakeSockAddr(&any, SYS_AF_INET, Sys_x_InetAddr("127.0.0.1"), 0);
    ASSERT_EQ(Sys_x_Bind(listener_, &any), 0);
    ASSERT_EQ(Sys_x_Listen(listener_, 1), 0);
    ASSERT_EQ(Sys_x_GetLocalAddr(listener_, &bound), 0);
    peer_ = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    ASSERT_EQ(Sys_x_ConnectTimeout(peer_, &bound, 2), 0);
    SysSocket local = Sys_x_AcceptTimeout(listener_, nullptr, 2);
    channel_ = chan_create(local, 4096);
    ASSERT_NE(channel_, nullptr);

    g_commits = 0;
    g_spool_path = dir_ + "/spooled";
    SmtpSpoolOps ops{file_create, count_commit, no_discard};
    smtpd_set_spool_ops(&ops);
    session_ = std::make_unique<SmtpSession>();
    session_->state = SMTP_STATE_HELO;
    session_->config = server_config();
    ASSERT_NE(session_->config, nullptr);
    session_->channel = channel_;
    session_->run = smtpd_current_run();
    snprintf(session_->temp_path, sizeof session_->temp_path, "%s/data.tmp", dir_.c_str());
    snprintf(session_->peer_ip, sizeof session_->peer_ip, "127.0.0.1");
  }
  void TearDown() override {
    if (channel_) (void)chan_close(channel_, 1);
    Sys_x_CloseSocket(peer_);
    Sys_x_CloseSocket(listener_);
    smtpd_set_spool_ops(nullptr);
    smtpd_set_directory_ops(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)system(cmd.c_str());
  }
  // The envelope as accepted MAIL FROM and RCPT TO commands leave it.
  void accept_recipient(const char *rcpt) {
    session_->tx.last_rcpt = rcpt;
    session_->tx.rcpt_lines = std::string("RCPT TO:<") + rcpt + ">\r\n";
    session_->tx.rcpt_count = 1;
    session_->state = SMTP_STATE_RCPT;
  }
  void client_sends(const std::string &data) {
    ASSERT_EQ(Sys_x_SendAll(peer_, data.data(), int(data.size()), 2), int(data.size()));
  }
  // Everything the server wrote, once the server end is closed.
  std::string replies() {
    (void)chan_close(channel_, 1);
    channel_ = nullptr;
    std::string out;
    char buffer[512];
    int n;
    while ((n = Sys_x_RecvTimeout(peer_, buffer, sizeof buffer, 2)) > 0) out.append(buffer, size_t(n));
    return out;
  }

  std::string dir_;
  SysSocket listener_{}, peer_{};
  Channel *channel_ = nullptr;
  std::unique_ptr<SmtpSession> session_;
};

// The spool item made once DATA is answered belongs to the transaction: a
// queued message commits it, a refused one discards it (its file would stay
// behind, marked as being written, until the next start).
int g_made = 0, g_discarded = 0;
void *counting_create(char *path, size_t size) {
  ++g_made;
  return file_create(path, size);
}
void counting_discard(void *) { ++g_discarded; }

TEST_F(DataSession, TheItemMadeAtDataIsCommittedOrDiscarded) {
  SmtpSpoolOps ops{counting_create, count_commit, counting_discard};
  smtpd_set_spool_ops(&ops);
  struct {
    const char *name;
    int64_t max_size;
    int commits, discards;
  } cases[] = {{"queued", -1, 1, 0}, {"too large", 8, 0, 1}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    g_made = g_discarded = g_commits = 0;
    smtpd_reset_transaction(session_.get());
    session_->state = SMTP_STATE_HELO;
    session_->max_message_size = c.max_size;
    ASSERT_EQ(smtpd_cmd_mail(session_.get(), "MAIL FROM:<f@b.test>", channel_), 0);
    accept_recipient("t@a.test");
    client_sends("Subject: s\r\n\r\na body longer than the limit\r\n.\r\n");
    (void)smtpd_cmd_data(session_.get(), "DATA", channel_);
    smtpd_reset_transaction(session_.get());
    EXPECT_EQ(g_made, 1);
    EXPECT_EQ(g_commits, c.commits);
    EXPECT_EQ(g_discarded, c.discards);
  }
}

// The spool file is made before "354" goes out, so its creation (slow while
// the journal is busy) never lies between the client's "." and the reply.
SysSocket g_client = SYS_INVALID_SOCKET;
bool g_reply_before_create = false;
void *peeking_create(char *path, size_t size) {
  char buffer[64];
  g_reply_before_create = recv(g_client, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT) > 0;
  return file_create(path, size);
}

TEST_F(DataSession, TheSpoolFileIsMadeBeforeTheClientMaySend) {
  SmtpSpoolOps ops{peeking_create, count_commit, no_discard};
  smtpd_set_spool_ops(&ops);
  g_client = peer_;
  g_reply_before_create = true;
  ASSERT_EQ(smtpd_cmd_mail(session_.get(), "MAIL FROM:<f@b.test>", channel_), 0);
  char mail_reply[64];
  ASSERT_GT(Sys_x_RecvTimeout(peer_, mail_reply, sizeof mail_reply, 2), 0);
  accept_recipient("t@a.test");
  client_sends("Subject: s\r\n\r\nbody\r\n.\r\n");
  EXPECT_EQ(smtpd_cmd_data(session_.get(), "DATA", channel_), 0);
  EXPECT_FALSE(g_reply_before_create);
  EXPECT_EQ(g_commits, 1);
  std::string out = replies();
  EXPECT_NE(out.find("354 "), std::string::npos) << out;
  EXPECT_NE(out.find("250 OK"), std::string::npos) << out;
}

// The sent-folder hook records what it would store: the file from the
// offset it is given.
int g_saved = 0;
std::string g_saved_text;
bool demo_account(const char *user, const char *domain, SmtpAccount *account) {
  if (std::string(user) != "demo" || std::string(domain) != "demo.test") return false;
  *account = SmtpAccount{};
  snprintf(account->user, sizeof account->user, "%s", user);
  snprintf(account->domain, sizeof account->domain, "%s", domain);
  account->enabled = true;
  account->bind_ok_any = true;
  account->save_sent = true;
  return true;
}
int record_sent(const SmtpAccount *, const char *path, int64_t offset) {
  ++g_saved;
  char *all = file_read_all(path);
  std::string text = all ? all : "";
  Sys_x_Free(all);
  g_saved_text = offset >= 0 && size_t(offset) <= text.size() ? text.substr(size_t(offset)) : "";
  return 0;
}

TEST_F(DataSession, OnlyALoggedInSenderKeepsASentCopyOfTheMessageAlone) {
  SmtpDirectoryOps ops{};
  ops.account_find = demo_account;
  ops.save_sent = record_sent;
  smtpd_set_directory_ops(&ops);
  const std::string message = "Subject: sent\r\n\r\nbody\r\n";
  for (bool logged_in : {true, false}) {
    SCOPED_TRACE(logged_in ? "logged in" : "MAIL FROM names the account");
    g_saved = 0;
    g_saved_text.clear();
    smtpd_reset_transaction(session_.get());
    session_->state = SMTP_STATE_HELO;
    if (logged_in) {
      ASSERT_TRUE(smtpd_session_login(session_.get(), "demo", "demo.test"));
    }
    ASSERT_EQ(smtpd_cmd_mail(session_.get(), "MAIL FROM:<demo@demo.test>", channel_), 0);
    accept_recipient("t@a.test");
    client_sends(message + ".\r\n");
    ASSERT_EQ(smtpd_cmd_data(session_.get(), "DATA", channel_), 0);
    if (!logged_in) {
      EXPECT_EQ(g_saved, 0);
      continue;
    }
    ASSERT_EQ(g_saved, 1);
    // The stored copy starts with the server's own field, then the message
    // as the client sent it; none of the spool envelope.
    EXPECT_EQ(g_saved_text.rfind("X-QZ:", 0), 0u) << g_saved_text;
    EXPECT_EQ(g_saved_text.substr(g_saved_text.find("\r\n") + 2), message) << g_saved_text;
    EXPECT_EQ(g_saved_text.find("MAIL FROM:"), std::string::npos);
    EXPECT_EQ(g_saved_text.find("<<MAIL-DATA>>"), std::string::npos);
  }
  std::string text = replies();
  EXPECT_NE(text.find("250 OK S"), std::string::npos) << text;
}

// Every address of every RCPT command gets its ORGRCPT TO and RCPT TO line
// in the queued file, in command order, whether a command names one path,
// several paths or several addresses in one path; every address counts
// against SMTP_MAX_RCPTS.
TEST_F(DataSession, EveryRecipientAddressIsQueuedInCommandOrder) {
  struct Case {
    std::vector<std::string> commands;
    std::vector<std::string> replies;  // reply codes, one per command
    std::vector<std::string> queued;
  };
  const Case cases[] = {
      {{"RCPT TO:<a@r.test>", "RCPT TO:<b@r.test>,<c@r.test>"},
       {"250", "250"},
       {"a@r.test", "b@r.test", "c@r.test"}},
      {{"RCPT TO:<a@r.test>", "RCPT TO:<b@r.test>, <c@r.test>"},
       {"250", "250"},
       {"a@r.test", "b@r.test", "c@r.test"}},
      {{"RCPT TO:<a@r.test,b@r.test>", "RCPT TO:<c@r.test>"},
       {"250", "250"},
       {"a@r.test", "b@r.test", "c@r.test"}},
      // The limit is 3: a command that would pass it is refused whole.
      {{"RCPT TO:<a@r.test>,<b@r.test>", "RCPT TO:<c@r.test>,<d@r.test>", "RCPT TO:<e@r.test>"},
       {"250", "552", "250"},
       {"a@r.test", "b@r.test", "e@r.test"}},
  };
  auto config = std::make_shared<ServerConfig>(*session_->config);
  config->smtp.max_rcpts = 3;
  session_->config = config;
  session_->trusted_ip = true;
  std::string all_replies;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commands.back());
    smtpd_reset_transaction(session_.get());
    session_->state = SMTP_STATE_HELO;
    ASSERT_EQ(smtpd_cmd_mail(session_.get(), "MAIL FROM:<f@b.test>", channel_), 0);
    for (size_t i = 0; i < c.commands.size(); i++) {
      int rc = smtpd_cmd_rcpt(session_.get(), c.commands[i].c_str(), channel_);
      EXPECT_EQ(rc == 0, c.replies[i] == "250") << c.commands[i];
    }
    client_sends("Subject: s\r\n\r\nbody\r\n.\r\n");
    ASSERT_EQ(smtpd_cmd_data(session_.get(), "DATA", channel_), 0);
    char *text = file_read_all(g_spool_path.c_str());
    ASSERT_NE(text, nullptr);
    std::string envelope(text);
    Sys_x_Free(text);
    envelope = envelope.substr(0, envelope.find("<<MAIL-DATA>>"));
    std::string want;
    for (const std::string &a : c.queued) want += "ORGRCPT TO:<" + a + ">\r\n";
    for (const std::string &a : c.queued) want += "RCPT TO:<" + a + ">\r\n";
    size_t first = envelope.find("ORGRCPT TO:");
    ASSERT_NE(first, std::string::npos) << envelope;
    EXPECT_EQ(envelope.substr(first), want);
  }
  std::string text = replies();
  for (const Case &c : cases)
    for (const std::string &code : c.replies)
      if (code == "552") EXPECT_NE(text.find("552 Too many recipients"), std::string::npos) << text;
}

// X-QZ fields from outside are left out of the stored message; a trusted
// client keeps its own, but never the marks that spare mail the filters and
// the quota. A continuation line goes with its field; the body is untouched.
TEST_F(DataSession, ServerMarksNeverComeFromOutside) {
  const struct {
    bool trusted;
    std::string field;
    bool kept;
  } cases[] = {
      {false, "X-QZ-Filter: Y\r\n", false},
      {false, "X-QZ-CommitType: ErrorResponse\r\n", false},
      {false, "x-qz-other: 1\r\n", false},
      {true, "X-QZ-Filter: Y\r\n", false},
      {true, "x-qz-committype : AlertMessage\r\n", false},
      {true, "X-QZ-CommitType: ErrorResponse\r\n\tfolded on\r\n", false},
      {true, "X-QZ-Other: 1\r\n", true},
      {true, "X-QZ-Filtered: 1\r\n", true},
      {true, "X-QZ: 10.0.0.1;h;10.0.0.2;d;f@b.test;t@a.test;auth\r\n", true},
      {false, "Comments: X-QZ-Filter: Y\r\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.field);
    smtpd_reset_transaction(session_.get());
    session_->tx.sender = "f@b.test";
    session_->tx.mail_line = "MAIL FROM:<f@b.test>";
    session_->trusted_ip = c.trusted;
    accept_recipient("t@a.test");
    const std::string body = "\r\nX-QZ-Filter: Y in the body\r\n";
    client_sends("Subject: s\r\n" + c.field + "To: t@a.test\r\n" + body + ".\r\n");
    ASSERT_EQ(smtpd_cmd_data(session_.get(), "DATA", channel_), 0);
    char *all = file_read_all(g_spool_path.c_str());
    ASSERT_NE(all, nullptr);
    std::string text(all);
    Sys_x_Free(all);
    std::string message = text.substr(text.find("\r\nSubject: s\r\n") + 2);
    std::string want = "Subject: s\r\n" + (c.kept ? c.field : "") + "To: t@a.test\r\n" + body;
    EXPECT_EQ(message, want);
  }
}

// The end mark is CR LF "." CR LF alone, whatever the pieces a long line is
// cut into.
TEST(DataScan, OnlyCrLfDotCrLfEnds) {
  const struct {
    std::vector<std::string> pieces;
    int end;  // index of the piece taken as the end mark, -1 for none
  } cases[] = {
      {{".\r\n"}, 0},
      {{"a\r\n", ".\r\n"}, 1},
      {{"a\n", ".\r\n"}, -1},
      {{"a\n", ".\n"}, -1},
      {{"a\r.\n", ".\r\n"}, -1},
      {{"a\r\n", ".\n", "b\n", ".\r\n"}, -1},
      {{"a\r\n", ".\n", "b\r\n", ".\r\n"}, 3},
      {{"a\r.\r\n", ".\r\n"}, 1},
      {{"a\r\n", ". \r\n", "..\r\n"}, -1},
      // A long line cut between its CR and its LF.
      {{"aaaa\r", "\n", ".\r\n"}, 2},
      {{"aaaa", "\n", ".\r\n"}, -1},
      {{"aaaa", ".\r\n"}, -1},
  };
  for (const auto &c : cases) {
    SmtpDataScan scan;
    int end = -1;
    for (size_t i = 0; i < c.pieces.size() && end < 0; i++)
      if (smtpd_data_scan_piece(&scan, c.pieces[i].data(), int(c.pieces[i].size()))) end = int(i);
    std::string all;
    for (const std::string &p : c.pieces) all += p + "|";
    EXPECT_EQ(end, c.end) << all;
  }
}

// Last in this file: the module's stop flag stays raised for the process.
TEST_F(DataSession, StopDuringDataEndsTheSessionUnqueued) {
  session_->tx.sender = "f@b.test";
  session_->tx.mail_line = "MAIL FROM:<f@b.test>";
  session_->trusted_ip = true;
  accept_recipient("t@a.test");
  // The whole message, end mark included, is already waiting.
  client_sends("Subject: s\r\n\r\nbody\r\n.\r\n");
  smtp_module_stop();  // raises the module's stop flag; no listeners run here
  EXPECT_EQ(smtpd_cmd_data(session_.get(), "DATA", channel_), SMTPD_END);
  std::string text = replies();
  EXPECT_EQ(text.rfind("354", 0), 0u) << text;
  EXPECT_EQ(text.find("250"), std::string::npos) << text;
  EXPECT_EQ(g_commits, 0);
  EXPECT_FALSE(Sys_x_FileExists(session_->temp_path));
}

}  // namespace
