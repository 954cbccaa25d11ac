// HELO and EHLO: the client names itself and the session enters its
// mail-taking state.
#include <cstring>
#include <string>

#include "foundation/sys/chan.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/smtpd/smtpd_reply.h"

namespace {

// A host name or an address literal: letters, digits, "-", ".", "_", and
// inside "[...]" also ":" for IPv6. Nothing that could end a ";"-separated
// field of the spool file or the X-QZ line.
bool helo_name_ok(const char *name) {
  size_t n = strlen(name);
  if (n == 0 || n > 255) return false;
  bool literal = name[0] == '[';
  if (literal && name[n - 1] != ']') return false;
  for (size_t i = literal ? 1 : 0; i < (literal ? n - 1 : n); i++) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (isalnum(c) || c == '-' || c == '.' || c == '_') continue;
    if (literal && c == ':') continue;
    return false;
  }
  return true;
}

// The common part of HELO and EHLO: checks and stores the name, starts a
// fresh transaction and answers with the name the reply carries in
// *reply_name. 1 when the caller sends its success reply, else the
// handler's result.
int hello_common(SmtpSession *session, const char *command, const char *line,
                 std::string *reply_name) {
  int count = 0;
  StrArray words = str_split_args(line, &count);
  bool ok = words && count == 2 && helo_name_ok(words[1]);
  if (ok) {
    Sys_x_Snprintf(session->helo_name, sizeof session->helo_name, "%s", words[1]);
    Sys_x_Snprintf(session->client_domain, sizeof session->client_domain, "%s", words[1]);
  }
  strarr_free(words);
  if (!ok) return smtpd_reply(session, smtp_reply::kSyntaxParams) == 0 ? -1 : SMTPD_END;
  // A new greeting ends any transaction (RFC 5321 4.1.4).
  smtpd_reset_transaction(session);
  int verdict = smtpd_policy_run(session, smtpd_policy().helo, smtpd_policy_info(session, command),
                                 false);
  if (verdict != 0) return verdict;
  const SmtpDirectoryOps &directory = smtpd_directory();
  char name[256] = "";
  char helo[256] = "";
  if (directory.default_domain && directory.default_domain(name, sizeof name)) {
    if (directory.domain_helo && directory.domain_helo(name, helo, sizeof helo) && helo[0])
      *reply_name = helo;
    else
      *reply_name = name;
  } else {
    if (!session->domain[0])
      Sys_x_Snprintf(session->domain, sizeof session->domain, "%s", session->helo_name);
    *reply_name = session->helo_name;
  }
  smtpd_set_state(session, SMTP_STATE_HELO);
  return 1;
}

}  // namespace

// HELO domain
int smtpd_cmd_helo(SmtpSession *session, const char *line, Channel *) {
  std::string name;
  int rc = hello_common(session, "HELO", line, &name);
  if (rc != 1) return rc;
  return smtpd_replyf(session, smtp_reply::kHelo, name.c_str());
}

// EHLO domain
int smtpd_cmd_ehlo(SmtpSession *session, const char *line, Channel *) {
  std::string name;
  int rc = hello_common(session, "EHLO", line, &name);
  if (rc != 1) return rc;
  std::string reply = "250-" + name + "\r\n";
  reply += "250-VRFY\r\n250-ETRN\r\n250-8BITMIME\r\n250-AUTH LOGIN PLAIN CRAM-MD5\r\n";
  // Offered only while the connection is plain (RFC 3207 4.2): not after
  // STARTTLS, not on a listener with TLS from the first byte.
  if (session->tls_allowed && !chan_is_tls(session->channel)) reply += "250-STARTTLS\r\n";
  if (session->max_message_size >= 1)
    reply += "250 SIZE " + std::to_string(session->max_message_size);
  else
    reply += "250 SIZE";
  return smtpd_reply(session, reply.c_str());
}
