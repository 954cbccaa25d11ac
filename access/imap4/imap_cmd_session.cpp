// The commands of any state: CAPABILITY, NOOP, IDLE, STARTTLS, LOGIN,
// LOGOUT and AUTHENTICATE.
//
// LOGIN runs the account checks every protocol uses (network control,
// lookup, password, bindnetwork, expiry, the module switches, the domain's
// state); the password is checked before anything else about the account
// is revealed, and it never reaches a log.
#include <cstring>

#include "access/imap4/imap_private.h"
#include "core/domain.h"
#include "core/mailbox.h"
#include "core/user.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

namespace {

// Longest single wait of IDLE, in the unit of IMAP_IDLE_LIMIT; the limit is therefore checked in
// steps of this size.
inline constexpr int kIdlePoll = 60;

std::string lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return text;
}

// Ends the session with a "* BYE" line.
int bye(ImapSession &s, const char *text, const char *why) {
  (void)imap_output_string_flush(s, text);
  s.exit_reason = why;
  return IMAP_END;
}

// Refuses a login after the bad-login pause.
int login_failed(ImapSession &s, UserInfo *user, const char *text, bool wait) {
  // Takes ownership of user: the record is freed before the reply, so the caller must not touch it
  // again.
  user_info_free(user);
  if (wait) Sys_x_Sleep(s.badlogin_wait);
  (void)imap_reply_no(s, text);
  return IMAP_FAILED;
}

// The checked account becomes the session's.
int login_accept(ImapSession &s, UserInfo *user) {
  std::string home;
  if (user_home_path(user, &home, true) != 0) {
    // Until s.account is set the record belongs to this function and is freed on failure;
    // afterwards the session holds it.
    user_info_free(user);
    (void)imap_reply_no(s, imap_reply::kLoginMemory);
    s.exit_reason = "no home directory";
    return IMAP_END;
  }
  s.account = user;
  s.home = home;
  if (!s.folders) {
    s.folders = std::make_unique<FolderList>();
    (void)folder_list_load(s.folders.get(), home, user->username, user->domain);
  }
  imap_set_state(s, IMAP_STATE_AUTH);
  (void)mailbox_record_last_access(home.c_str(), s.ip.c_str(), 2);
  if (s.config->general.log_useraction)
    (void)user_access_log_write(home.c_str(), s.user.c_str(), s.domain.c_str(), 2,
                                "login from %s", s.ip.c_str());
  log_module(LOG_MOD_IMAP, int(s.id), LOG_MESSAGE, 0, "user(%s@%s) logged in", s.user.c_str(),
             s.domain.c_str());
  // If the reply cannot be sent the session ends, although the login has already been recorded.
  return imap_reply_ok(s, imap_reply::kLoginOk) == 0 ? IMAP_DONE : IMAP_END;
}

}  // namespace

// CAPABILITY
int imap_cmd_capability(ImapSession &s, bool) {
  if (!imap_read_end(s)) return imap_bad_arguments(s);
  imap_output_string(s, imap_reply::kCapability);
  imap_output_string(s, " IDLE");
  // Offered under the conditions imap_cmd_starttls also checks: TLS configured and not yet on. A
  // session without a channel counts as plaintext.
  if (s.config->imap4.use_ssl && !(s.channel && chan_is_tls(s.channel)))
    imap_output_string(s, " STARTTLS");
  imap_output_string(s, "\r\n");
  imap_reply_tagged(s, imap_reply::kCapabilityDone);
  return IMAP_DONE;
}

// NOOP
int imap_cmd_noop(ImapSession &s, bool) {
  if (!imap_read_end(s)) return imap_bad_arguments(s);
  // Changes are reported first because untagged lines must precede the tagged line that completes
  // the command.
  imap_report_changes(s);
  imap_reply_tagged(s, imap_reply::kNoopDone);
  return IMAP_DONE;
}

// IDLE, then a line "DONE"
int imap_cmd_idle(ImapSession &s, bool) {
  if (!imap_read_end(s)) return imap_bad_arguments(s);
  // Drops the rest of the IDLE line, so that the token read after the wait is the client's DONE.
  if (!imap_skip_line(s)) return IMAP_END;
  if (imap_output_string_flush(s, imap_reply::kIdleEnter) != 0) return IMAP_END;
  int waited = 0;
  // Buffered input is looked at first: a DONE that arrived together with IDLE has already left the
  // socket, and waiting for more could run to the limit.
  while (s.input_pos >= s.input_len && !imap_io().wait_readable(s, kIdlePoll)) {
    waited += kIdlePoll;
    if (waited >= IMAP_IDLE_LIMIT) return bye(s, imap_reply::kIdleTimeout, "IDLE too long");
    if (imap_output_flush(s) != 0) return IMAP_END;
  }
  const ImapToken *t = imap_token_upper(s);
  if (!t) return IMAP_END;
  if (t->kind != IMAP_TOK_ATOM || t->text != "DONE") return imap_bad_arguments(s);
  imap_reply_tagged(s, imap_reply::kIdleDone);
  return IMAP_DONE;
}

// STARTTLS
int imap_cmd_starttls(ImapSession &s, bool) {
  if (!imap_read_end(s)) return imap_bad_arguments(s);
  if (!s.config->imap4.use_ssl) {
    (void)imap_reply_no(s, imap_reply::kTlsUnsupported);
    return IMAP_FAILED;
  }
  if (s.channel && chan_is_tls(s.channel)) {
    (void)imap_reply_no(s, imap_reply::kTlsOn);
    return IMAP_FAILED;
  }
  // After login the credentials went in plaintext already.
  if (s.state != IMAP_STATE_INIT) return imap_bad_arguments(s);
  if (!imap_skip_line(s)) return IMAP_END;
  // Whatever the client sent after the command came in plaintext and must
  // not be taken as protected (RFC 3501 6.2.1).
  s.input_pos = s.input_len = 0;
  // With the buffer emptied there is no line end left to look for, so the command line is marked
  // as already read.
  s.line_consumed = true;
  imap_reply_tagged(s, imap_reply::kTlsBegin);
  // The client starts its handshake only on seeing this reply, so it must leave in plaintext
  // before chan_start_tls runs.
  if (imap_output_flush(s) != 0) return IMAP_END;
  if (!s.channel || chan_start_tls(nullptr, s.channel, s.config->imap4.std_timeout, 1) != 0 ||
      !chan_is_tls(s.channel)) {
    // The connection is in an unknown state after a failed handshake.
    s.exit_reason = "TLS handshake failed";
    return IMAP_END;
  }
  return IMAP_DONE;
}

// LOGIN user password
int imap_cmd_login(ImapSession &s, bool) {
  std::string name, password;
  if (!imap_read_string(s, &name)) return imap_bad_arguments(s);
  const ImapToken *t = imap_token_nobrackets(s);
  if (!imap_token_is_string(t)) return imap_bad_arguments(s);
  // Copied before imap_read_end reads further along the line.
  password = t->text;
  if (!imap_read_end(s) || s.state != IMAP_STATE_INIT) return imap_bad_arguments(s);

  s.login_name = lower(name);
  size_t at = name.find('@');
  // Splits at the first @: "a@b@c" gives user "a" and domain "b@c". Without an @ the domain stays
  // empty, and s.domain keeps its earlier value below.
  std::string user = at == std::string::npos ? name : name.substr(0, at);
  std::string domain = at == std::string::npos ? std::string() : name.substr(at + 1);
  if (user.size() > 255 || domain.size() > 255)
    return bye(s, imap_reply::kLoginTemporary, "login name too long");
  s.login_domain = lower(domain);
  // Holds from an earlier LOGIN on this connection are given back first, so repeated attempts do
  // not pile them up.
  netctl_release(netctl_imap4(), &s.login_hold);
  netctl_release(netctl_imap4(), &s.domain_hold);
  // The full name is checked before the domain, and a refusal of the name skips the domain check.
  // Either refusal closes the session.
  if (netctl_check(netctl_imap4(), name.c_str(), "", NETCTL_RCPT, &s.login_hold) !=
          NETCTL_ALLOWED ||
      netctl_check(netctl_imap4(), domain.c_str(), "", NETCTL_RCPTDOMAIN, &s.domain_hold) !=
          NETCTL_ALLOWED)
    return bye(s, imap_reply::kLoginBlocked, "blocked by network control");
  s.user = user;
  if (!domain.empty()) s.domain = domain;

  // From here on each exit must dispose of account: login_failed and the refusal branch free it,
  // and login_accept takes it over.
  UserInfo *account = user_lookup(s.domain.c_str(), s.user.c_str(), USER_LOOKUP_ALL);
  // An unknown user gets the same text and pause as a wrong password, so the answer does not show
  // which of the two it was.
  if (!account) return login_failed(s, nullptr, imap_reply::kLoginFailed, true);
  if (account->on_other_node)
    return login_failed(s, account, imap_reply::kLoginDistribute, false);
  if (!user_check_password(account, account->password, password.c_str())) {
    log_module(LOG_MOD_IMAP, int(s.id), LOG_MESSAGE, 0, "password error for user(%s@%s)",
               s.user.c_str(), s.domain.c_str());
    return login_failed(s, account, imap_reply::kLoginFailed, true);
  }
  if (!user_bindnetwork_allows(account, s.ip_number))
    return login_failed(s, account, imap_reply::kLoginBindNetwork, false);
  // The first reason found wins: expiry, then the account's own switches, then the domain's state.
  const char *refusal = nullptr;
  if (user_account_expired(account)) {
    refusal = imap_reply::kLoginExpired;
  } else if (!account->enable || !account->enable_imap4) {
    refusal = imap_reply::kLoginNoImap;
  } else {
    const DomainRecord *record = domain_table_find(domain_table(), account->domain);
    if (record && record->state != 1) refusal = imap_reply::kLoginDomainOff;
  }
  if (refusal) {
    // refusal points to a reply constant and not into account, so it can still be sent after this.
    user_info_free(account);
    return bye(s, refusal, "account may not use IMAP4");
  }
  return login_accept(s, account);
}

// LOGOUT
int imap_cmd_logout(ImapSession &s, bool) {
  if (!imap_read_end(s)) return imap_bad_arguments(s);
  imap_unselect(s);
  // The untagged BYE comes before the tagged completion, and both are flushed before the session
  // is marked as ended.
  imap_output_string(s, imap_reply::kBye);
  imap_reply_tagged(s, imap_reply::kLogoutDone);
  (void)imap_output_flush(s);
  imap_set_state(s, IMAP_STATE_EXIT);
  s.exit_reason = "LOGOUT";
  return IMAP_END;
}

// AUTHENTICATE mechanism
int imap_cmd_authenticate(ImapSession &s, bool) {
  // A well-formed request gets NO whatever the mechanism; a missing mechanism or an extra argument
  // is answered as bad arguments instead.
  const ImapToken *t = imap_token(s);
  if (!t || t->kind == IMAP_TOK_EOL || t->kind == IMAP_TOK_ERROR) return imap_bad_arguments(s);
  if (!imap_read_end(s)) return imap_bad_arguments(s);
  (void)imap_reply_no(s, imap_reply::kAuthUnsupported);
  return IMAP_DONE;
}
