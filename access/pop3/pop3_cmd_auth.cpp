// The login commands USER, PASS and APOP, and the bad-login path they share.
#include <cstring>
#include <string>
#include <vector>

#include "access/pop3/pop3.h"
#include "access/pop3/pop3_private.h"
#include "core/netctl.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/md5.h"
#include "foundation/text/password.h"
#include "foundation/text/str.h"

// Comparing with half the cap before doubling keeps the product below the cap. With a cap of 60, a
// wait of 20 gives 40, 40 gives 60 and a configured 90 stays 90; zero or a negative wait gives 0.
int pop3_next_badlogin_wait(int wait) {
  if (wait <= 0) return 0;
  if (wait < POP3_BADLOGIN_WAIT_MAX / 2) return wait * 2;
  return wait > POP3_BADLOGIN_WAIT_MAX ? wait : POP3_BADLOGIN_WAIT_MAX;
}

namespace {

// A run of blanks and tabs counts as one separator, so no empty word comes out and trailing blanks
// do no harm. The command word is counted too, which is why USER wants 2 words and APOP 3.
std::vector<std::string> split_words(const char *line) {
  std::vector<std::string> words;
  const char *p = line;
  while (*p) {
    while (*p == ' ' || *p == '\t') ++p;
    if (!*p) break;
    const char *start = p;
    while (*p && *p != ' ' && *p != '\t') ++p;
    words.emplace_back(start, p);
  }
  return words;
}

// Folds ASCII letters only, whatever the locale; other bytes of a name pass through unchanged.
std::string lower(std::string text) {
  for (char &c : text)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return text;
}

// Takes the login name of USER or APOP: splits it, lower-cases it and asks
// network control. 0, 1 for a bad name (replied), POP3_END when refused.
int take_login_name(Pop3Session &s, const std::string &name) {
  // A name without '@' takes the session's current domain. The split is at the first '@', so
  // "a@b@c" gives user "a" and domain "b@c".
  std::string user = name, domain = s.domain;
  size_t at = name.find('@');
  if (at != std::string::npos) {
    user = name.substr(0, at);
    domain = name.substr(at + 1);
  }
  // This test runs before any session field or hold is touched, so a rejected name leaves the
  // earlier ones as they were.
  if (user.empty() || domain.empty() || user.size() > 255 || domain.size() > 255) {
    return pop3_send(s, pop3_reply::kInvalidUser) == 0 ? 1 : POP3_END;
  }
  // A slot taken for an earlier name goes back before another is checked.
  netctl_release(netctl_pop3(), &s.login_hold);
  netctl_release(netctl_pop3(), &s.domain_hold);
  s.login = lower(name);
  s.user = lower(user);
  s.domain = lower(domain);
  std::string address = s.user + "@" + s.domain;
  // Both the full address and the bare domain must be allowed; a refused address means the domain
  // is not asked about. The holds stay in the session until the release above runs for a later
  // name.
  if (netctl_check(netctl_pop3(), address.c_str(), "", NETCTL_RCPT, &s.login_hold) !=
          NETCTL_ALLOWED ||
      netctl_check(netctl_pop3(), s.domain.c_str(), "", NETCTL_RCPTDOMAIN, &s.domain_hold) !=
          NETCTL_ALLOWED) {
    (void)pop3_send(s, pop3_reply::kNetctlBlocked);
    return POP3_END;
  }
  return 0;
}

// `pop3_log_user_action`: who tries to log in, from where.
void log_user_line(const Pop3Session &s) {
  pop3_log(s, LOG_MESSAGE, 0, "Domain:\"%s\"\tIP:\"%s\"\tUser:\"%s\"",
             s.domain.c_str(), s.ip.c_str(), s.user.c_str());
}

const char *code_reply(int code) {
  switch (code) {
    case POP3_LOGIN_NOT_ALLOWED: return pop3_reply::kNotAllowed;
    case POP3_LOGIN_DOMAIN_DISABLED: return pop3_reply::kDomainDisabled;
    case POP3_LOGIN_MEMORY: return pop3_reply::kMemory;
    case POP3_LOGIN_NO_LIST: return pop3_reply::kNoList;
    case POP3_LOGIN_EXPIRED: return pop3_reply::kExpired;
    case POP3_LOGIN_BINDNETWORK: return pop3_reply::kBindNetwork;
    // Null leaves the wording to the caller. Code 0, which pop3_login leaves for an unknown
    // account, becomes kAccessDenied in PASS this way.
    default: return nullptr;
  }
}

// Wrong password or failed APOP: wait, double the wait, back to Init.
int bad_login(Pop3Session &s, int code) {
  // The sleep comes before the reply, so the client cannot learn the result without sitting out
  // the wait.
  if (s.badlogin_wait > 0) Sys_x_Sleep(s.badlogin_wait);
  s.badlogin_wait = pop3_next_badlogin_wait(s.badlogin_wait);
  pop3_set_state(s, POP3_STATE_INIT);
  // Codes 2 to 5 get their own text, while others, such as 0 or 6 (expired), share kInvalidAuth.
  // Each code in this range needs a case in code_reply, or text would be null.
  const char *text = code >= POP3_LOGIN_NOT_ALLOWED && code <= POP3_LOGIN_NO_LIST
                         ? code_reply(code)
                         : pop3_reply::kInvalidAuth;
  return pop3_send(s, text);
}

int logged_in(Pop3Session &s, std::unique_ptr<Pop3Maildrop> drop) {
  // The drop is stored before the state changes, because the commands of a logged-in session
  // dereference s.drop without testing it.
  s.drop = std::move(drop);
  pop3_set_state(s, POP3_STATE_LOGGED);
  return pop3_sendf(s, pop3_reply::kMaildrop, s.drop->count, (unsigned long)s.drop->total);
}

}  // namespace

// USER name
int pop3_cmd_user(Pop3Session &s, const char *line) {
  std::vector<std::string> words = split_words(line);
  if (words.size() != 2) return pop3_send(s, pop3_reply::kInvalidSyntax);
  int rc = take_login_name(s, words[1]);
  // A result of 1 means the client already has its error reply, so the session goes on in its
  // present state.
  if (rc != 0) return rc == 1 ? 0 : rc;
  pop3_set_state(s, POP3_STATE_USER);
  return pop3_sendf(s, pop3_reply::kPasswordRequired, s.user.c_str(), s.domain.c_str());
}

// PASS password (the rest of the line: passwords may hold blanks)
int pop3_cmd_pass(Pop3Session &s, const char *line) {
  // Tested before this attempt is counted: with a limit of 3, the session ends at the PASS that
  // follows the fourth failure.
  if (s.failed_logins > s.config->pop3.max_failure_num) return POP3_END;
  if (s.config->pop3.log_session) log_user_line(s);
  const char *password = line + 4;
  // Just one separator is skipped, so a password that itself starts with a blank survives.
  if (*password == ' ' || *password == '\t') ++password;
  // The empty case is tested first and covers "PASS" and "PASS "; the second test catches a fifth
  // character that is no separator.
  if (!*password || (line[4] != ' ' && line[4] != '\t')) {
    pop3_set_state(s, POP3_STATE_INIT);
    return pop3_send(s, pop3_reply::kInvalidSyntax);
  }
  int code = 0;
  std::unique_ptr<Pop3Maildrop> drop =
      pop3_login(s, s.domain.c_str(), s.user.c_str(), password, nullptr, &code);
  if (!drop) {
    ++s.failed_logins;
    // Only a wrong password may be tried again; the other failures reply and end the session.
    if (code == ERR_INVALID_PASSWORD) return bad_login(s, code);
    const char *text = code_reply(code);
    (void)pop3_send(s, text ? text : pop3_reply::kAccessDenied);
    return POP3_END;
  }
  return logged_in(s, std::move(drop));
}

// APOP name digest
int pop3_cmd_apop(Pop3Session &s, const char *line) {
  std::vector<std::string> words = split_words(line);
  if (words.size() != 3) return pop3_send(s, pop3_reply::kInvalidSyntax);
  int rc = take_login_name(s, words[1]);
  if (rc != 0) return rc == 1 ? 0 : rc;
  if (s.config->pop3.log_session) log_user_line(s);
  UserInfo *user = user_lookup(s.domain.c_str(), s.user.c_str(), USER_LOOKUP_LOCAL);
  bool verified = false;
  if (user && user->has_account_file && user->password && *user->password) {
    // The digest covers the clear password, so only a reversibly stored
    // one can be checked; an MD5-stored password never verifies.
    if (str_ncompare_nocase(user->password, "{md5}", 5) != 0) {
      char *clear = password_decode(user->password);
      verified = clear && pop3_apop_check(clear, s.timestamp.c_str(), words[2].c_str()) == 0;
      if (clear) {
        memset(clear, 0, strlen(clear));
        Sys_x_Free(clear);
      }
    }
  }
  if (!verified) {
    // No login follows on this path, so the user is freed here; otherwise pop3_login takes it
    // over.
    user_info_free(user);
    ++s.failed_logins;
    return bad_login(s, 0);
  }
  int code = 0;
  // From this call on the user belongs to pop3_login, which frees it on failure or puts it into
  // the drop, so it must not be freed here as well.
  std::unique_ptr<Pop3Maildrop> drop =
      pop3_login(s, s.domain.c_str(), s.user.c_str(), nullptr, user, &code);
  if (!drop) {
    ++s.failed_logins;
    return bad_login(s, code);
  }
  return logged_in(s, std::move(drop));
}
