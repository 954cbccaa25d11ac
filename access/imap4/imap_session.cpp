// One IMAP4 session: the greeting, the command loop with its limits, the
// command table with its one dispatcher, and the state changes.
//
// The dispatcher does what every command shares: it reads the command word
// (and the word after UID), finds the table row, checks the state (login,
// selection), logs the command with secrets masked, and runs the handler.
// A failed command has the rest of its line discarded, is answered with the
// untagged "Error in IMAP command" line and counts as a violation; ten in a
// row end the session.
#include <cstring>

#include "access/imap4/imap_private.h"
#include "core/domain.h"
#include "core/user.h"
#include "foundation/sys/log.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/str.h"

namespace {

using ImapHandler = int (*)(ImapSession &, bool);

inline constexpr unsigned kInit = 1u << 0;      // not logged in
inline constexpr unsigned kAuth = 1u << 1;      // logged in, nothing selected
inline constexpr unsigned kSelected = 1u << 2;  // a mailbox selected
inline constexpr unsigned kAny = kInit | kAuth | kSelected;
inline constexpr unsigned kLogged = kAuth | kSelected;

// Row flags.
inline constexpr unsigned kUidAllowed = 1;  // may follow UID
inline constexpr unsigned kSecret = 2;      // arguments never logged

struct ImapCommand {
  const char *word;
  ImapHandler handler;
  unsigned states;
  unsigned flags;
  const char *refusal;  // NO text when the state does not allow the command
};

const ImapCommand kCommands[] = {
    {"CAPABILITY", imap_cmd_capability, kAny, 0, nullptr},
    {"NOOP", imap_cmd_noop, kAny, 0, nullptr},
    {"IDLE", imap_cmd_idle, kLogged, 0, imap_reply::kMustLogin},
    {"STARTTLS", imap_cmd_starttls, kAny, 0, nullptr},
    {"LOGIN", imap_cmd_login, kAny, kSecret, nullptr},
    {"LOGOUT", imap_cmd_logout, kAny, 0, nullptr},
    {"AUTHENTICATE", imap_cmd_authenticate, kAny, kSecret, nullptr},
    {"SELECT", imap_cmd_select, kLogged, 0, imap_reply::kReadMailboxError},
    {"EXAMINE", imap_cmd_examine, kLogged, 0, imap_reply::kReadMailboxError},
    {"STATUS", imap_cmd_status, kLogged, 0, imap_reply::kMustLogin},
    {"CREATE", imap_cmd_create, kLogged, 0, imap_reply::kMustLogin},
    {"DELETE", imap_cmd_delete, kLogged, 0, imap_reply::kMustLogin},
    {"RENAME", imap_cmd_rename, kLogged, 0, imap_reply::kMustLogin},
    {"SUBSCRIBE", imap_cmd_subscribe, kLogged, 0, imap_reply::kMustLogin},
    {"UNSUBSCRIBE", imap_cmd_unsubscribe, kLogged, 0, imap_reply::kMustLogin},
    {"LIST", imap_cmd_list, kLogged, 0, imap_reply::kMustLogin},
    {"LSUB", imap_cmd_lsub, kLogged, 0, imap_reply::kMustLogin},
    {"APPEND", imap_cmd_append, kLogged, kSecret, imap_reply::kMustLogin},
    {"SETACL", imap_cmd_setacl, kLogged, 0, imap_reply::kMustLogin},
    {"DELETEACL", imap_cmd_setacl, kLogged, 0, imap_reply::kMustLogin},
    {"GETACL", imap_cmd_getacl, kAny, 0, nullptr},
    {"LISTRIGHTS", imap_cmd_listrights, kAny, 0, nullptr},
    {"MYRIGHTS", imap_cmd_myrights, kAny, 0, nullptr},
    {"FETCH", imap_cmd_fetch, kSelected, kUidAllowed, imap_reply::kMustSelect},
    {"SEARCH", imap_cmd_search, kSelected, kUidAllowed, imap_reply::kMustSelect},
    {"STORE", imap_cmd_store, kSelected, kUidAllowed, imap_reply::kMustSelect},
    {"COPY", imap_cmd_copy, kSelected, kUidAllowed, imap_reply::kMustSelect},
    {"EXPUNGE", imap_cmd_expunge, kSelected, kUidAllowed, imap_reply::kMustSelect},
    {"CLOSE", imap_cmd_close, kSelected, 0, imap_reply::kMustSelect},
    {"CHECK", imap_cmd_check, kSelected, 0, imap_reply::kMustSelect},
};

const ImapCommand *find_command(const std::string &word) {
  for (const ImapCommand &command : kCommands)
    if (word == command.word) return &command;
  return nullptr;
}

unsigned state_bit(const ImapSession &s) {
  if (s.state == IMAP_STATE_INIT) return kInit;
  return s.selected ? kSelected : kAuth;
}

// The greeting; 0 or 1.
int send_greeting(ImapSession &s) {
  if (!s.config->imap4.hello_message.empty()) {
    imap_output_string(s, "* OK ");
    imap_output_string(s, s.config->imap4.hello_message);
    return imap_output_string_flush(s, "\r\n");
  }
  char text[160];
  snprintf(text, sizeof text, imap_reply::kGreeting, IMAP4_BANNER);
  return imap_output_string_flush(s, text);
}

void log_command(const ImapSession &s, const ImapCommand *command, const std::string &word) {
  log_module(LOG_MOD_IMAP, int(s.id), LOG_DEBUG, 782, "%s %s%s", s.tag.c_str(), word.c_str(),
             command && (command->flags & kSecret) ? " ***" : "");
}

// Counts one violation (a failed command or a line that is no command) and
// answers it. False when the session must end.
bool count_violation(ImapSession &s) {
  if (++s.violations > 9) {
    (void)imap_fatal_bye(s, imap_reply::kViolations);
    s.exit_reason = "too many consecutive protocol violations";
    return false;
  }
  imap_output_string(s, "* NO ");
  (void)imap_output_string_flush(s, imap_reply::kErrorInCommand);
  ++s.invalid_count;
  int limit = s.config->imap4.max_invaild_cmdnum;
  if (limit > 0 && s.invalid_count >= limit) {
    log_module(LOG_MOD_IMAP, int(s.id), LOG_MESSAGE, 7011,
               "%s is more than max invaild command number(%d)", s.ip.c_str(), limit);
    s.exit_reason = "too many invalid commands";
    return false;
  }
  return true;
}

// After the command: the before-login limit. False when the session ends.
bool count_before_login(ImapSession &s) {
  if (s.state != IMAP_STATE_INIT) return true;
  ++s.before_auth_count;
  int limit = s.config->imap4.max_cmdnum_before_auth;
  if (limit > 0 && s.before_auth_count >= limit) {
    log_module(LOG_MOD_IMAP, int(s.id), LOG_MESSAGE, 7010,
               "%s is more than max command number(%d) before session be authed", s.ip.c_str(),
               limit);
    s.exit_reason = "too many commands before login";
    return false;
  }
  return true;
}

}  // namespace

ImapSession::~ImapSession() { user_info_free(account); }

void imap_set_state(ImapSession &s, int state) {
  if (s.state != state)
    log_module(LOG_MOD_IMAP, int(s.id), LOG_DEBUG, 0, "session state %d -> %d", s.state, state);
  s.state = state;
}

void imap_session_init(ImapSession &s) {
  s.id = unique_id_next();
  const DomainRecord *record = domain_table_default(domain_table());
  if (record) s.domain = record->name;
}

int imap_dispatch(ImapSession &s) {
  const ImapToken *t = imap_token_upper(s);
  if (!t) return IMAP_END;
  if (t->kind != IMAP_TOK_ATOM) {
    log_command(s, nullptr, "");
    return imap_bad_arguments(s);
  }
  std::string word = t->text;
  bool uid = false;
  if (word == "UID") {
    t = imap_token_upper(s);
    if (!t) return IMAP_END;
    if (t->kind != IMAP_TOK_ATOM) return imap_bad_arguments(s);
    word = t->text;
    uid = true;
  }
  const ImapCommand *command = find_command(word);
  log_command(s, command, uid ? "UID " + word : word);
  if (uid && (!command || !(command->flags & kUidAllowed))) return imap_bad_arguments(s);
  if (!command) {
    if (!s.selected) {
      (void)imap_reply_no(s, imap_reply::kMustSelect);
      return IMAP_FAILED;
    }
    return imap_bad_arguments(s);
  }
  if (!(command->states & state_bit(s))) {
    (void)imap_reply_no(s, command->refusal);
    return IMAP_FAILED;
  }
  return command->handler(s, uid);
}

void imap_session_run(ImapSession &s) {
  s.exit_reason = "";
  if (send_greeting(s) != 0) {
    s.exit_reason = "greeting not sent";
    return;
  }
  for (;;) {
    s.tag.clear();
    const ImapToken *t = imap_token_raw(s);
    if (!t) break;
    if (t->kind == IMAP_TOK_ATOM || t->kind == IMAP_TOK_NUMBER) {
      s.tag = t->text;
      int rc = imap_dispatch(s);
      if (rc == IMAP_END || s.output_failed) break;
      if (!count_before_login(s)) {
        (void)imap_output_flush(s);  // the command's own reply still goes out
        return;
      }
      if (rc == IMAP_DONE) {
        s.violations = 0;
        if (imap_output_flush(s) != 0) break;
        if (s.line_consumed)
          s.line_consumed = false;
        else if (!imap_skip_line(s))
          break;
        continue;
      }
      // A failed command: its line (with any literal it announced and was
      // not answered) is discarded before the next command is read.
      if (s.line_consumed)
        s.line_consumed = false;
      else if (!imap_skip_line(s))
        break;
      if (!count_violation(s)) return;
      continue;
    }
    if (!imap_skip_line(s)) break;
    if (!count_violation(s)) return;
    if (imap_output_flush(s) != 0) break;
  }
  if (!*s.exit_reason)
    s.exit_reason = s.output_failed ? "write failed" : "connection closed or timed out";
}
