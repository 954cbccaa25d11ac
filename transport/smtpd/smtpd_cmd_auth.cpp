// AUTH: the SASL login of an ESMTP session (RFC 4954) with PLAIN, LOGIN and
// CRAM-MD5 (transport/sasl), the failure count that ends a guessing client,
// and what a login leaves behind (last access, the user's access log).
//
// Neither the command line's initial response nor any answer line reaches
// a log: the dispatcher logs "AUTH <mechanism>", this file the login name.
#include <string>

#include "core/mailbox.h"
#include "core/user.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "transport/sasl/sasl.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/smtpd/smtpd_reply.h"

namespace {

constexpr int kLastAccessSmtp = 1;  // "SMTP" in lastaccess
constexpr int kAccessLogSmtp = 0;   // "[SMTP]" in the user's access log

bool send_challenge(void *context, const char *base64) {
  return smtpd_replyf(static_cast<SmtpSession *>(context), smtp_reply::kAuthChallenge, base64) ==
         0;
}

bool read_answer(void *context, char *buffer, size_t size) {
  auto *session = static_cast<SmtpSession *>(context);
  int complete = 1;
  int timeout = session->config->smtp.std_timeout;
  return chan_read_line(session->channel, buffer, int(size), timeout, nullptr, &complete,
                        timeout) &&
         complete;
}

int reply_code(SmtpSession *session, const char *text, int code) {
  return smtpd_reply(session, text) == 0 ? code : SMTPD_END;
}

// The login's side records: the account's lastaccess and, with
// SYS_LOG_USERACTION, its access log.
void record_login(SmtpSession *session, const SaslLogin &who) {
  std::string home;
  if (user_home_path_by_name(who.domain, who.user, &home, true) != 0) return;
  (void)mailbox_record_last_access(home.c_str(), session->peer_ip, kLastAccessSmtp);
  if (session->config->general.log_useraction)
    (void)user_access_log_write(home.c_str(), who.user, who.domain, kAccessLogSmtp,
                                "login from %s successfully", session->peer_ip);
}

int auth_failed(SmtpSession *session, SaslMech mech, const char *reply, int code) {
  session->auth_failures++;
  std::string status = std::string("AUTH=EFAIL:TYPE=") + sasl_mech_name(mech);
  smtpd_log_transaction(session, "", status.c_str(), 0, session->tx.sender.c_str());
  return reply_code(session, reply, code);
}

// Runs the mechanism and checks the answer. 0 after "235", else the
// handler's result.
int authenticate(SmtpSession *session, SaslMech mech, const char *initial) {
  SaslIo io{session, send_challenge, read_answer};
  SaslAnswer answer;
  int rc = sasl_exchange(mech, initial, session->stamp, &io, &answer);
  if (rc == ERR_TIMEOUT) {
    smtpd_log(session, LOG_ERROR, "socket error");
    return SMTPD_END;
  }
  if (rc != 0) return auth_failed(session, mech, smtp_reply::kSyntaxParams, rc);
  if (session->config->smtp.log_session)
    smtpd_log(session, LOG_MESSAGE, "login by %s", answer.login);
  char fallback[256] = "";
  const SmtpDirectoryOps &directory = smtpd_directory();
  if (directory.default_domain) (void)directory.default_domain(fallback, sizeof fallback);
  SaslLogin who{};
  rc = sasl_verify(mech, &answer, session->stamp, fallback, &who);
  sasl_answer_wipe(&answer);
  if (rc == 0 && !smtpd_session_login(session, who.user, who.domain)) rc = ERR_SMTP_CLIENT_AUTH;
  if (rc != 0) return auth_failed(session, mech, smtp_reply::kAuthFailed, rc);
  record_login(session, who);
  return reply_code(session, smtp_reply::kAuthOk, 0);
}

}  // namespace

// AUTH mechanism [initial-response]
int smtpd_cmd_auth(SmtpSession *session, const char *line, Channel *) {
  int count = 0;
  StrArray words = str_split_args(line, &count);
  if (!words || count < 2 || count > 3) {
    strarr_free(words);
    return reply_code(session, smtp_reply::kSyntaxParams, -1);
  }
  // Past the allowed failures the next AUTH ends the session unanswered.
  int allowed = session->config->smtp.max_failure_num;
  if (session->auth_failures > (allowed > 0 ? allowed : 0)) {
    strarr_free(words);
    smtpd_log(session, LOG_MESSAGE, "too many failed AUTH commands [%s]", session->peer_ip);
    return SMTPD_END;
  }
  SaslMech mech = sasl_mech_parse(words[1]);
  std::string initial = count == 3 ? words[2] : "";
  strarr_free(words);
  if (mech == SASL_MECH_NONE)
    return reply_code(session, smtp_reply::kAuthUnknownMech, ERR_SMTP_COMMAND_SYNTAX);
  int rc = authenticate(session, mech, initial.empty() ? nullptr : initial.c_str());
  for (char &c : initial) c = '\0';
  return rc;
}
