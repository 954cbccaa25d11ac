// One CTRL session: the greeting, the login, the read loop, and the command
// table with its one dispatcher.
#include <cstdarg>
#include <cstring>

#include "admin/ctrl/ctrl_private.h"
#include "admin/line_server/line_reply.h"
#include "admin/line_server/line_server.h"
#include "core/server.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"

namespace {

inline constexpr int kLoginLineSize = 256;    // 255 bytes of login line
inline constexpr int kCommandLineSize = 4096; // 4095 bytes of command line

using CtrlHandler = int (*)(CtrlSession &, char **, int);

struct CtrlCommand {
  const char *word;     // the whole first field, any case
  CtrlHandler handler;
  const char *arguments;  // the fields after the word, for the log and the reader
};

const CtrlCommand kCommands[] = {
    {"getqueue", ctrl_cmd_getqueue, "kind start count [To:re;From:re]"},
    {"deletequeue", ctrl_cmd_deletequeue, "kind Message-ID:name|To:re|From:re"},
    {"getsmartspamip", ctrl_cmd_getsmartspamip, "start count"},
    {"getmailserverinfo", ctrl_cmd_getmailserverinfo, ""},
    {"addsmartspamip", ctrl_cmd_addsmartspamip, "ip;ip..."},
    {"delsmartspamip", ctrl_cmd_delsmartspamip, "ip;ip..."},
    {"getsmtpsessionqueue", ctrl_cmd_getsmtpsessionqueue, "start count"},
    {"getpop3sessionqueue", ctrl_cmd_getpop3sessionqueue, "start count"},
    {"getimap4sessionqueue", ctrl_cmd_getimap4sessionqueue, "start count"},
    {"getsendmailsessionqueue", ctrl_cmd_getsendmailsessionqueue, "start count"},
    {"bayeslearn", ctrl_cmd_bayeslearn, "kind;source;path;count"},
    {"getbayesinfo", ctrl_cmd_getbayesinfo, ""},
    {"checkspam", ctrl_cmd_checkspam, "[kind] file"},
    {"getalarm", ctrl_cmd_getalarm, ""},
    {"getxmppc2ssession", ctrl_cmd_getxmppc2ssession, "start count"},
};

const CtrlCommand *find_command(const char *word) {
  for (const CtrlCommand &command : kCommands)
    if (str_compare_nocase(word, command.word) == 0) return &command;
  return nullptr;
}

bool has_control_character(const char *line) {
  for (const char *p = line; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
  }
  return false;
}

struct Fields {
  StrArray array = nullptr;
  ~Fields() { strarr_free(array); }
};

int send_greeting(CtrlSession &s) {
  char text[512];
  line_greeting_text(chan_socket(s.channel), text, sizeof text);
  return line_reply(s.channel, s.timeout, CTRL_CODE_OK, text);
}

bool stop_set(CtrlSession &s) {
  return s.server && line_server_stopping(s.server);
}

}  // namespace

bool ctrl_parse_count(const char *text, int *value) {
  if (str_is_empty(text) || strlen(text) > 9) return false;
  int n = 0;
  for (const char *p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
  }
  *value = n;
  return true;
}

int ctrl_status(CtrlSession &s, int code, int error) {
  return line_reply_status(s.channel, s.timeout, code, error);
}

int ctrl_text(CtrlSession &s, const char *text) {
  int rc = chan_write_line(s.channel, text, s.timeout);
  return rc < 0 ? rc : 0;
}

int ctrl_textf(CtrlSession &s, const char *format, ...) {
  va_list args;
  va_start(args, format);
  char *text = str_vformat(format, args);
  va_end(args);
  if (!text) return err_fail(ERR_MEMORY);
  int rc = ctrl_text(s, text);
  Sys_x_Free(text);
  return rc;
}

int ctrl_login(CtrlSession &s) {
  char line[kLoginLineSize];
  if (!chan_read_line(s.channel, line, sizeof line, s.timeout, nullptr, nullptr, 0))
    return err_get() < 0 ? err_get() : ERR_CTRL_LOGIN;
  // Never logged: the line holds the password.
  if (has_control_character(line)) return err_fail(ERR_BAD_CHARACTERS, s.peer.c_str());
  Fields fields;
  fields.array = strarr_split_tabbed(line);
  explicit_bzero(line, sizeof line);
  if (!fields.array) {
    (void)ctrl_status(s, CTRL_CODE_SPLIT, ERR_MEMORY);
    return err_fail(ERR_MEMORY);
  }
  if (strarr_count(fields.array) != 2) {
    ctrl_log(LOG_MESSAGE, 20012, "CTRL login from [%s] refused: not two fields", s.peer.c_str());
    (void)ctrl_status(s, CTRL_CODE_LOGIN_FIELDS, ERR_CTRL_LOGIN);
    return err_fail(ERR_CTRL_LOGIN);
  }
  bool ok = line_server_check_login(fields.array[0], fields.array[1],
                                    s.config->ctrl.username.c_str(),
                                    s.config->ctrl.password.c_str());
  explicit_bzero(fields.array[1], strlen(fields.array[1]));
  if (!ok) {
    ctrl_log(LOG_MESSAGE, 20012, "CTRL login from [%s] refused: bad user or password",
             s.peer.c_str());
    (void)ctrl_status(s, CTRL_CODE_LOGIN, ERR_CTRL_LOGIN);
    return err_fail(ERR_CTRL_LOGIN);
  }
  ctrl_log(LOG_MESSAGE, 20012, "CTRL login from [%s] accepted", s.peer.c_str());
  int rc = ctrl_status(s, CTRL_CODE_OK, 0);
  return rc;
}

int ctrl_dispatch(CtrlSession &s, const char *line) {
  Fields fields;
  fields.array = strarr_split_tabbed(line);
  if (!fields.array) return err_fail(ERR_MEMORY);
  int count = strarr_count(fields.array);
  const CtrlCommand *command = count > 0 ? find_command(fields.array[0]) : nullptr;
  if (!command) {
    ctrl_log(LOG_MESSAGE, 20014, "[%s] unknown command", s.peer.c_str());
    (void)ctrl_status(s, CTRL_CODE_SYNTAX, ERR_CTRL_SYNTAX);
    return err_fail(ERR_CTRL_SYNTAX);
  }
  ctrl_log(LOG_LOWLEVEL, 20014, "[%s] %s", s.peer.c_str(), line);
  return command->handler(s, fields.array, count);
}

void ctrl_session_run(CtrlSession &s) {
  const char *why = "closed by the client";
  if (send_greeting(s) != 0) {
    why = "greeting not sent";
  } else if (ctrl_login(s) != 0) {
    why = "login failed";
  } else if (server_shutdown_marker(false)) {
    why = "shutdown marker";
  } else {
    char line[kCommandLineSize];
    for (;;) {
      if (!chan_read_line(s.channel, line, sizeof line, s.timeout, nullptr, nullptr, 0)) {
        why = err_get() == ERR_END_OF_STREAM ? "closed by the client" : "read failed or timed out";
        break;
      }
      if (has_control_character(line)) {
        why = "control character in a command";
        break;
      }
      if (stop_set(s)) {
        why = "server stopping";
        break;
      }
      if (ctrl_dispatch(s, line) == CTRL_END) {
        why = "ended by a command";
        break;
      }
      if (server_shutdown_marker(false)) {
        why = "shutdown marker";
        break;
      }
    }
  }
  ctrl_log(LOG_LOWLEVEL, 20007, "CTRL session [%s] ended (%s)", s.peer.c_str(), why);
}
