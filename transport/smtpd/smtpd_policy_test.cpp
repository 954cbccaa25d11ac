// The dispatcher's common checks and the policy checks at HELO, MAIL, RCPT,
// DATA and the end of DATA: what each refusal answers, whether the session
// and the transaction go on, and what is queued. Over a loopback connection
// with a fake spool.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/sys/file.h"
#include "transport/smtpd/smtpd.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/smtpd/smtpd_testing.h"

namespace {

// The fake spool and the checks are plain functions that cannot reach the fixture, so what they
// share with the tests lives at file scope. SetUp points this path into the test's own directory.
std::string g_spool_path;
// Counts queued messages; its address also serves as the spool item that spool_create hands out.
int g_commits = 0;
std::vector<std::string> g_seen_rcpts;  // what the end-of-DATA check was shown

// Hands back the path without creating a file there, and a non-null item that is the same for each
// message, since commit and discard ignore it.
void *spool_create(char *path, size_t size) {
  snprintf(path, size, "%s", g_spool_path.c_str());
  return &g_commits;
}
// The comma yields 0, the success result; returning the count itself would read as a failure.
int spool_commit(void *, int) { return ++g_commits, 0; }
void spool_discard(void *) {}

// Fills the reply and passes the result through, so that a check can refuse in one return. The
// "%s" keeps a percent sign in the reply literal.
int answer(SmtpPolicyVerdict *verdict, int result, const char *reply) {
  snprintf(verdict->reply, sizeof verdict->reply, "%s", reply);
  return result;
}

bool starts(const char *text, const char *prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

int helo_check(const SmtpPolicyInfo *info, SmtpPolicyVerdict *verdict) {
  if (strcmp(info->helo, "bad.helo") == 0)
    return answer(verdict, SMTP_POLICY_CLOSE, "550 go away");
  return SMTP_POLICY_PASS;
}

// The sender's local part says what the MAIL check answers.
int mail_check(const SmtpPolicyInfo *info, SmtpPolicyVerdict *verdict) {
  if (starts(info->sender, "refused@")) return answer(verdict, SMTP_POLICY_REFUSE, "550 refused");
  // 7 stands for an answer outside the policy results. The reply stays unwritten, and the session
  // must still refuse, with the local-error line.
  if (starts(info->sender, "odd@")) return 7;
  // Breaks two rules of a refusal at once: a success code, and a second line that a client could
  // take for its next answer. smtpd_policy_reply_check cuts at the line break, and "250 fine",
  // being neither 4xx nor 5xx, gives way to the local error.
  if (starts(info->sender, "liar@")) return answer(verdict, SMTP_POLICY_REFUSE, "250 fine\r\n250 x");
  return SMTP_POLICY_PASS;
}

int rcpt_check(const SmtpPolicyInfo *info, SmtpPolicyVerdict *verdict) {
  if (strcmp(info->rcpt, "no@r.test") == 0) return answer(verdict, SMTP_POLICY_REFUSE, "450 later");
  return SMTP_POLICY_PASS;
}

int data_check(const SmtpPolicyInfo *info, SmtpPolicyVerdict *verdict) {
  // The MAIL and RCPT checks let this sender through, so that the refusal falls at DATA.
  if (starts(info->sender, "closed@")) return answer(verdict, SMTP_POLICY_CLOSE, "554 closed");
  return SMTP_POLICY_PASS;
}

// Refuses a message whose text (after the envelope) holds "SPAM".
int data_end_check(const SmtpPolicyInfo *info, SmtpPolicyVerdict *verdict) {
  g_seen_rcpts.clear();
  // The list ends with a null pointer. The strings are copied because the view's texts point into
  // the session, while the vector is compared later.
  for (const char *const *p = info->rcpts; *p; p++) g_seen_rcpts.push_back(*p);
  char *all = file_read_all(info->message_path);
  std::string text = all ? all : "";
  Sys_x_Free(all);
  // A negative offset is ruled out first, as the cast to size_t would turn it into a huge number.
  // A file that cannot be read gives an empty text, so an offset above 0 ends here.
  if (info->message_offset < 0 || size_t(info->message_offset) > text.size())
    return answer(verdict, SMTP_POLICY_CLOSE, "554 no message");
  // Searching from the offset leaves the envelope lines out, so SPAM in an address there does not
  // refuse the message.
  if (text.find("SPAM", size_t(info->message_offset)) != std::string::npos)
    return answer(verdict, SMTP_POLICY_REFUSE, "554 content refused");
  return SMTP_POLICY_PASS;
}

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/smtpd_policy_test_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    g_spool_path = dir_ + "/spooled";
    g_commits = 0;
    // Static, so that the address handed over stays valid after SetUp returns.
    static const SmtpSpoolOps spool{spool_create, spool_commit, spool_discard};
    smtpd_set_spool_ops(&spool);
    SmtpPolicyOps policy{};
    policy.helo = helo_check;
    policy.mail = mail_check;
    policy.rcpt = rcpt_check;
    policy.data = data_check;
    policy.data_end = data_end_check;
    smtpd_set_policy_ops(&policy);
  }
  void TearDown() override {
    smtpd_set_policy_ops(nullptr);
    smtpd_set_spool_ops(nullptr);
    std::string command = "rm -rf '" + dir_ + "'";
    (void)system(command.c_str());
  }
  // A trusted client (relay allowed) in the INIT state.
  std::unique_ptr<SmtpdExchange> exchange(bool must_auth = false) {
    // The session holds its configuration as const, so the settings are made in this callback.
    auto made = std::make_unique<SmtpdExchange>([&](ServerConfig &config) {
      config.smtp.log_session = false;
      config.smtp.enable_must_auth = must_auth;
    });
    made->session->trusted_ip = true;
    made->session->state = SMTP_STATE_INIT;
    // Lies inside the test's directory, so TearDown removes it with the rest.
    snprintf(made->session->temp_path, sizeof made->session->temp_path, "%s/data.tmp",
             dir_.c_str());
    made->session->run = smtpd_current_run();
    return made;
  }
  std::string dir_;
};

struct Step {
  const char *line;  // a command, or the data after "354" when it begins with "Subject"
  // Compared as a prefix: "250 " accepts whatever text follows the code.
  const char *reply;
  // False only for SMTPD_END; a refusal's other negative code still counts as going on.
  bool goes_on;
};

void run_steps(SmtpdExchange &exchange, const std::vector<Step> &steps) {
  for (const Step &step : steps) {
    int result = 0;
    std::string reply;
    if (starts(step.line, "Subject")) {
      // The message is sent before the handler runs, because the handler keeps this thread until
      // it has read the final "."; a later send would never be reached.
      exchange.send(step.line);
      // Called directly, past the dispatcher and its state check; a step that says "DATA" takes
      // the other branch.
      int data = smtpd_cmd_data(exchange.session.get(), "DATA", exchange.channel);
      // One DATA gives two replies, and the 354 must be read off first for the next one to be the
      // answer to the message.
      EXPECT_EQ(exchange.reply().substr(0, 3), "354") << step.line;
      reply = exchange.reply();
      result = data;
    } else {
      reply = exchange.command(step.line, &result);
    }
    EXPECT_EQ(reply.substr(0, strlen(step.reply)), step.reply) << step.line;
    EXPECT_EQ(result != SMTPD_END, step.goes_on) << step.line;
  }
}

TEST_F(PolicyTest, EachPointRefusesInItsOwnWay) {
  const char *kLocalError = "451 Requested action aborted: (-144) local error in processing";
  struct Case {
    const char *name;
    std::vector<Step> steps;
    int commits;
    std::vector<std::string> rcpts_seen;  // by the end-of-DATA check
  } cases[] = {
      {"HELO refused: the session ends",
       {{"HELO bad.helo", "550 go away", false}},
       0,
       {}},
      {"MAIL refused: no transaction, the session goes on",
       {{"HELO c.test", "250 ", true},
        {"MAIL FROM:<refused@s.test>", "550 refused", true},
        {"RCPT TO:<a@r.test>", "503 Bad sequence", true},
        {"MAIL FROM:<ok@s.test>", "250 OK", true}},
       0,
       {}},
      {"an answer that is no result refuses",
       {{"HELO c.test", "250 ", true}, {"MAIL FROM:<odd@s.test>", kLocalError, true}},
       0,
       {}},
      {"a refusal cannot answer success",
       {{"HELO c.test", "250 ", true}, {"MAIL FROM:<liar@s.test>", kLocalError, true}},
       0,
       {}},
      {"RCPT refused: the transaction keeps its other recipients",
       {{"HELO c.test", "250 ", true},
        {"MAIL FROM:<ok@s.test>", "250 OK", true},
        {"RCPT TO:<a@r.test>", "250 OK", true},
        {"RCPT TO:<no@r.test>", "450 later", true},
        {"RCPT TO:<b@r.test>,<no@r.test>", "450 later", true},
        {"RCPT TO:<c@r.test>", "250 OK", true},
        {"Subject: fine\r\n\r\nbody\r\n.\r\n", "250 OK", true}},
       1,
       {"a@r.test", "c@r.test"}},
      {"DATA refused before 354: the session ends",
       {{"HELO c.test", "250 ", true},
        {"MAIL FROM:<closed@s.test>", "250 OK", true},
        {"RCPT TO:<a@r.test>", "250 OK", true},
        {"DATA", "554 closed", false}},
       0,
       {}},
      {"message refused at its end: not queued, the session goes on",
       {{"HELO c.test", "250 ", true},
        {"MAIL FROM:<ok@s.test>", "250 OK", true},
        {"RCPT TO:<a@r.test>", "250 OK", true},
        {"Subject: SPAM\r\n\r\nbody\r\n.\r\n", "554 content refused", true},
        {"RCPT TO:<a@r.test>", "503 Bad sequence", true},
        {"MAIL FROM:<ok@s.test>", "250 OK", true}},
       0,
       {"a@r.test"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, not once per case, so the results of the case before are
    // cleared here.
    g_commits = 0;
    g_seen_rcpts.clear();
    std::unique_ptr<SmtpdExchange> made = exchange();
    run_steps(*made, c.steps);
    EXPECT_EQ(g_commits, c.commits);
    EXPECT_EQ(g_seen_rcpts, c.rcpts_seen);
    smtpd_session_cleanup(made->session.get());
  }
}

// The dispatcher checks the state and the login once for every command.
TEST_F(PolicyTest, DispatcherRefusesCommandsOutOfTheirStates) {
  // Each row forces a state instead of reaching it by commands. A bare "MAIL" gets 500 in INIT,
  // where a full MAIL FROM gets 503, so an unknown command is reported as such whatever the state.
  struct Case {
    SmtpSessionState state;
    const char *line;
    const char *reply;
    bool goes_on;
    bool must_auth;
  } cases[] = {
      {SMTP_STATE_INIT, "MAIL FROM:<a@s.test>", "503 Bad sequence of commands", true, false},
      {SMTP_STATE_INIT, "AUTH PLAIN", "503 Bad sequence of commands", true, false},
      {SMTP_STATE_HELO, "RCPT TO:<a@r.test>", "503 Bad sequence of commands", true, false},
      {SMTP_STATE_HELO, "DATA", "503 Bad sequence of commands", true, false},
      {SMTP_STATE_AUTHENTICATED, "HELO c.test", "503 Bad sequence of commands", true, false},
      {SMTP_STATE_AUTHENTICATED, "EHLO c.test", "502 Bad sequence of commands", true, false},
      {SMTP_STATE_MAIL, "MAIL FROM:<a@s.test>", "503 Bad sequence of commands", true, false},
      {SMTP_STATE_MAIL, "EHLO c.test", "502 Bad sequence of commands", true, false},
      {SMTP_STATE_RCPT, "AUTH LOGIN", "503 Bad sequence of commands", true, false},
      {SMTP_STATE_INIT, "MAIL", "500 Syntax error, command unrecognized", true, false},
      {SMTP_STATE_RCPT, "NOOP", "250 OK", true, false},
      {SMTP_STATE_RCPT, "DATA", "503 you must auth first", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::unique_ptr<SmtpdExchange> made = exchange(c.must_auth);
    // exchange() marks the client trusted; these refusals are to be seen as an ordinary client
    // gets them.
    made->session->trusted_ip = false;
    made->session->state = c.state;
    int result = 0;
    // The whole reply is compared here, not just a prefix.
    EXPECT_EQ(made->command(c.line, &result), c.reply) << c.state;
    EXPECT_EQ(result != SMTPD_END, c.goes_on) << c.state;
    EXPECT_EQ(g_commits, 0);
  }
}

}  // namespace
