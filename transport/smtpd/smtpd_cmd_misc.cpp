// The small commands: RSET, NOOP, QUIT, VRFY, ETRN and STARTTLS.
#include <string>

#include "foundation/sys/chan.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/smtpd/smtpd_reply.h"

namespace {

// The second word of a two-word line into out; false otherwise.
bool second_word(const char *line, std::string *out) {
  int count = 0;
  StrArray words = str_split_args(line, &count);
  bool ok = words && count == 2;
  if (ok) *out = words[1];
  strarr_free(words);
  return ok;
}

int reply_code(SmtpSession *session, const char *text, int code) {
  return smtpd_reply(session, text) == 0 ? code : SMTPD_END;
}

}  // namespace

// RSET
int smtpd_cmd_rset(SmtpSession *session, const char *, Channel *) {
  smtpd_reset_transaction(session);
  return smtpd_reply(session, smtp_reply::kOk);
}

// NOOP
int smtpd_cmd_noop(SmtpSession *session, const char *, Channel *) {
  return smtpd_reply(session, smtp_reply::kOk);
}

// QUIT
int smtpd_cmd_quit(SmtpSession *session, const char *, Channel *) {
  smtpd_set_state(session, SMTP_STATE_EXIT);
  (void)smtpd_replyf(session, smtp_reply::kBye, SMTPD_BUILD_STAMP);
  return SMTPD_END;
}

// VRFY user@domain
int smtpd_cmd_vrfy(SmtpSession *session, const char *line, Channel *) {
  if (!session->config->smtp.allow_vrfy) {
    smtpd_log_transaction(session, "", "VRFY ACCESS not allowed", 0, session->tx.sender.c_str());
    return reply_code(session, smtp_reply::kNotAccepted, -1);
  }
  smtpd_log_transaction(session, "", "VRFY ACCESS", 0, session->tx.sender.c_str());
  std::string address;
  char user[256] = "";
  char domain[256] = "";
  if (!second_word(line, &address) ||
      str_split_first(address.c_str(), "@", user, sizeof user, domain, sizeof domain) != 0 ||
      address.find('@') == std::string::npos)
    return reply_code(session, smtp_reply::kSyntaxParams, -1);
  SmtpAccount account{};
  if (!smtpd_account_find(user, domain, &account))
    return reply_code(session, smtp_reply::kVrfyNotFound, ERR_USER_NOT_LOCAL);
  return smtpd_replyf(session, smtp_reply::kVrfyFound, account.user, account.user,
                      account.domain);
}

// ETRN argument (answered; the queue is not touched)
int smtpd_cmd_etrn(SmtpSession *session, const char *line, Channel *) {
  if (!session->config->smtp.allow_etrn) {
    smtpd_log_transaction(session, "", "ETRN ACCESS not allowed", 0, session->tx.sender.c_str());
    return reply_code(session, smtp_reply::kNotAccepted, -1);
  }
  smtpd_log_transaction(session, "", "ETRN ACCESS", 0, session->tx.sender.c_str());
  std::string argument;
  if (!second_word(line, &argument)) return reply_code(session, smtp_reply::kSyntaxParams, -1);
  return smtpd_replyf(session, smtp_reply::kEtrn, argument.c_str());
}

// STARTTLS
// After the handshake the session starts over (RFC 3207 section 4.2): the
// client must send EHLO again, and nothing it sent before the handshake is
// read (the channel drops its buffered plaintext).
int smtpd_cmd_starttls(SmtpSession *session, const char *, Channel *channel) {
  if (!session->tls_allowed) return reply_code(session, smtp_reply::kTlsNotSupported, -1);
  if (smtpd_reply(session, smtp_reply::kTlsReady) != 0) return SMTPD_END;
  if (chan_start_tls(nullptr, channel, session->config->smtp.std_timeout, 1) != 0) {
    smtpd_log_transaction(session, "", "TLS=ERROR", 0, session->tx.sender.c_str());
    // The connection is in an unknown state after a failed handshake.
    return SMTPD_END;
  }
  smtpd_log_transaction(session, "", "TLS=OK", 0, session->tx.sender.c_str());
  smtpd_reset_transaction(session);
  // Nothing learnt before the handshake counts after it, a login included.
  smtpd_session_logout(session);
  session->helo_name[0] = '\0';
  smtpd_set_state(session, SMTP_STATE_INIT);
  return 0;
}
