// One POP3 session: the greeting, the read loop, the command table with its
// one dispatcher, and the commands that need no mailbox (QUIT, CAPA, STLS).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "access/pop3/pop3.h"
#include "access/pop3/pop3_private.h"
#include "core/netctl.h"
#include "core/server.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/rfc822_date.h"
#include "foundation/text/str.h"
#include "foundation/sys/unique_id.h"

namespace {

inline constexpr int kLineSize = 1024;  // 1023 bytes of command line

using Pop3Handler = int (*)(Pop3Session &, const char *);

// State masks have one bit for each state number; this one covers states 0 to 3.
inline constexpr unsigned kAny = 0xF;
inline constexpr unsigned kInit = 1u << POP3_STATE_INIT;
inline constexpr unsigned kUser = 1u << POP3_STATE_USER;
inline constexpr unsigned kLogged = 1u << POP3_STATE_LOGGED;

struct Pop3Command {
  const char *word;  // compared with the line's first characters, any case
  Pop3Handler handler;
  unsigned states;   // states in which the command is valid
  bool secret;       // the session log shows the line masked
};

// In the order the words are tried: "RETR ", "TOP " and "DELE " need their
// blank, the others match a longer word too (USERX is USER).
const Pop3Command kCommands[] = {
    {"USER", pop3_cmd_user, kInit, false},
    {"PASS", pop3_cmd_pass, kUser, true},
    {"APOP", pop3_cmd_apop, kInit, false},
    {"STAT", pop3_cmd_stat, kLogged, false},
    {"LIST", pop3_cmd_list, kLogged, false},
    {"UIDL", pop3_cmd_uidl, kLogged, false},
    {"QUIT", pop3_cmd_quit, kAny, false},
    {"RETR ", pop3_cmd_retr, kLogged, false},
    {"TOP ", pop3_cmd_top, kLogged, false},
    {"DELE ", pop3_cmd_dele, kLogged, false},
    {"NOOP", pop3_cmd_noop, kLogged, false},
    {"LAST", pop3_cmd_last, kLogged, false},
    {"RSET", pop3_cmd_rset, kLogged, false},
    {"CAPA", pop3_cmd_capa, kAny, false},
    {"STLS", pop3_cmd_stls, kAny, false},
};

// The first matching prefix wins, and the handler later gets the whole line, word included. A bare
// "TOP" lacks the blank, matches nothing and counts as an invalid command.
const Pop3Command *find_command(const char *line) {
  for (const Pop3Command &command : kCommands)
    if (str_ncompare_nocase(line, command.word, strlen(command.word)) == 0) return &command;
  return nullptr;
}

// Goes by length, not by the terminator, so a NUL inside the line is found as well. Tab is
// allowed, and so are bytes from 0x80 up: without the unsigned cast they could be negative and be
// refused as control characters.
bool has_control_character(const char *line, int length) {
  for (int i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

// The counter keeps the stamps of two sessions apart when they start in the same second. The stamp
// includes s.domain, which must be set before.
void make_timestamp(Pop3Session &s) {
  char text[320];
  Sys_x_Snprintf(text, sizeof text, "<%llu.%llu@%s>", (unsigned long long)time(nullptr),
                 (unsigned long long)unique_counter_next(), s.domain.c_str());
  s.timestamp = text;
}

int send_greeting(Pop3Session &s) {
  if (s.config->pop3.hello_message.empty()) {
    char date[RFC822_DATE_SIZE];
    rfc822_format_date_gmt(time(nullptr), date);
    return pop3_sendf(s, pop3_reply::kGreeting, POP3_BANNER, date, s.timestamp.c_str());
  }
  return pop3_sendf(s, pop3_reply::kGreetingHello, s.config->pop3.hello_message.c_str(),
                    s.timestamp.c_str());
}

}  // namespace

// Turns a failed write into POP3_END, so a handler can return this result directly and thereby end
// the session.
int pop3_send(Pop3Session &s, const char *text) {
  int t = s.config->pop3.std_timeout;
  if (chan_write_line(s.channel, text, t) < 0) return POP3_END;
  return 0;
}

int pop3_sendf(Pop3Session &s, const char *format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  Sys_x_Vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return pop3_send(s, text);
}

void pop3_log(const Pop3Session &s, int level, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vwrite(log_channel_get(LOG_MOD_POP3), s.id, level, code, format, args);
  va_end(args);
}

// Returns 0 once the error is sent, so a failed command does not end the session by itself.
int pop3_reply_error(Pop3Session &s, int code) {
  return pop3_sendf(s, pop3_reply::kErrorCode, err_text(code));
}

void pop3_set_state(Pop3Session &s, int state) {
  if (s.state != state)
    pop3_log(s, LOG_DEBUG, 0, "session state %d -> %d", s.state, state);
  s.state = state;
}

// Runs one command line and then applies the limits. An unknown word raises invalid_count, whereas
// a known word in the wrong state is answered but not counted there.
int pop3_dispatch(Pop3Session &s, const char *line) {
  const Pop3Command *command = find_command(line);
  int rc = 0;
  if (!command) {
    ++s.invalid_count;
    rc = pop3_send(s, pop3_reply::kInvalidCommand);
  } else if (!(command->states & (1u << s.state))) {
    rc = pop3_send(s, pop3_reply::kNotValidHere);
  } else {
    rc = command->handler(s, line);
  }
  if (rc == POP3_END) return POP3_END;
  const ServerConfig &config = *s.config;
  // A limit below 1 is off. With a limit of 3, the third unknown command still gets its error
  // reply and then the session ends.
  if (config.pop3.max_invaild_cmdnum >= 1 && s.invalid_count >= config.pop3.max_invaild_cmdnum) {
    pop3_log(s, LOG_MESSAGE, 3010,
               "%s is more than max invalid command number(%d)", s.ip.c_str(),
               config.pop3.max_invaild_cmdnum);
    return POP3_END;
  }
  // Looks at the state after the handler ran, so the command that completes a login is not
  // counted, and neither is QUIT.
  if (s.state != POP3_STATE_LOGGED && s.state != POP3_STATE_EXIT) {
    ++s.before_auth_count;
    if (config.pop3.max_cmdnum_before_auth >= 1 &&
        s.before_auth_count >= config.pop3.max_cmdnum_before_auth) {
      pop3_log(s, LOG_MESSAGE, 3011,
                 "%s is more than max command number(%d) before session be authed",
                 s.ip.c_str(), config.pop3.max_cmdnum_before_auth);
      return POP3_END;
    }
  }
  // The mask follows the word alone, so a PASS sent in the wrong state is masked too.
  if (config.pop3.log_session)
    pop3_log(s, LOG_MESSAGE, 382, "%s",
               command && command->secret ? "Pass ***" : line);
  return rc;
}

// Runs a connection from greeting to cleanup. Each way out of the loop only sets the reason and
// breaks, so unregistering, both releases and pop3_session_end happen on every path.
void pop3_session(Pop3Session &s) {
  s.id = unique_id_next();
  s.badlogin_wait = s.config->pop3.badlogin_wait;
  s.domain = pop3_default_domain();
  make_timestamp(s);
  // Done once the id and domain are set, so a listing shows them, and before the greeting, so that
  // pop3_module_stop can already interrupt the session.
  pop3_registry_add(&s);
  pop3_log(s, LOG_MESSAGE, 322, "POP3 client connection from [%s]",
             s.ip.c_str());
  const char *why = "QUIT";
  if (send_greeting(s) != 0) {
    why = "greeting not sent";
  } else {
    char line[kLineSize];
    while (s.state != POP3_STATE_EXIT) {
      int length = 0, complete = 1;
      if (!chan_read_line(s.channel, line, kLineSize, s.config->pop3.std_timeout, &length,
                          &complete, s.config->pop3.readcmd_timeout)) {
        why = err_get() == ERR_END_OF_STREAM ? "closed by the client" : "read failed";
        break;
      }
      // The rest of an overlong line is still unread and would be taken for a new command, so the
      // session ends after the reply.
      if (!complete) {
        pop3_log(s, LOG_ERROR, 380, "command too long");
        (void)pop3_send(s, pop3_reply::kTooLong);
        why = "command too long";
        break;
      }
      // Ends the session without a reply; the line does not reach a handler.
      if (has_control_character(line, length)) {
        err_set(ERR_BAD_CHARACTERS, s.ip.c_str());
        why = "control character in a command";
        break;
      }
      if (pop3_dispatch(s, line) == POP3_END) {
        why = "ended by a command or a limit";
        break;
      }
    }
  }
  // Comes first in the cleanup: from here on pop3_module_stop no longer reaches the channel, which
  // the worker closes after this function returns.
  pop3_registry_remove(&s);
  netctl_release(netctl_pop3(), &s.login_hold);
  netctl_release(netctl_pop3(), &s.domain_hold);
  // The flag is true only if the session reached the exit state. A lost connection, a timeout or a
  // limit passes false, which keeps those endings apart from a proper QUIT.
  pop3_session_end(s, s.state == POP3_STATE_EXIT);
  // Logged after the commit, so the line marks a mailbox in its final state.
  pop3_log(s, LOG_MESSAGE, 324, "POP3 client exit [%s] (%s)",
             s.ip.c_str(), why);
}

// QUIT
int pop3_cmd_quit(Pop3Session &s, const char *) {
  // Set before the goodbye is sent, and a failed send is ignored, so a client that hangs up right
  // after QUIT still ends in the exit state.
  pop3_set_state(s, POP3_STATE_EXIT);
  (void)pop3_sendf(s, pop3_reply::kBye, SERVER_BUILD_MARK);
  return 0;
}

// CAPA
int pop3_cmd_capa(Pop3Session &s, const char *) {
  // USER and TOP are served, and clients choose USER/PASS only when
  // CAPA lists it.
  std::string text = std::string(pop3_reply::kCapa) + "\r\nEXPIRE NEVER\r\nUIDL\r\nUSER\r\nTOP";
  // STLS only while the connection is plain.
  if (s.config->pop3.use_ssl && !chan_is_tls(s.channel)) text += "\r\nSTLS";
  // The reply has several lines, so a lone dot closes it.
  text += "\r\n.";
  return pop3_send(s, text.c_str());
}

// STLS
int pop3_cmd_stls(Pop3Session &s, const char *) {
  if (!s.config->pop3.use_ssl) return pop3_send(s, pop3_reply::kTlsUnsupported);
  if (chan_is_tls(s.channel)) return pop3_send(s, pop3_reply::kTlsOn);
  // After login the session's credentials went over plaintext already;
  // TLS then protects nothing that the client can still rely on.
  if (s.state == POP3_STATE_LOGGED) return pop3_send(s, pop3_reply::kNotValidHere);
  // This reply must leave in plain text before the handshake, because the client waits for it to
  // begin TLS.
  if (pop3_send(s, pop3_reply::kTlsReady) != 0) return POP3_END;
  // chan_start_tls drops whatever the client pipelined before the handshake.
  if (chan_start_tls(nullptr, s.channel, s.config->pop3.std_timeout, 1) != 0) return POP3_END;
  // Covers a start that reports success while the channel is still plain: the client is told and
  // the session goes on unencrypted.
  if (!chan_is_tls(s.channel)) return pop3_send(s, pop3_reply::kTlsFailed);
  // Nothing is sent after the handshake; the client speaks next, in the same session state as
  // before.
  return 0;
}
