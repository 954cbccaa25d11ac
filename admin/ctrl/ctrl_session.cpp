// One CTRL session: the greeting, the login, the read loop, and the command
// table with its one dispatcher.
#include <cstdarg>
#include <cstring>

#include "admin/ctrl/ctrl_private.h"
#include "admin/line_server/line_reply.h"
#include "admin/line_server/line_session.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

namespace {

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

int send_greeting(CtrlSession &s) {
  char text[512];
  line_greeting_text(chan_socket(s.channel), text, sizeof text);
  return line_reply(s.channel, s.timeout, CTRL_CODE_OK, text);
}

int dispatch_line(void *session, const char *line) {
  return ctrl_dispatch(*static_cast<CtrlSession *>(session), line);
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
  const LineLoginSpec spec{LOG_MOD_CTRL,
                           "CTRL",
                           s.config->ctrl.username.c_str(),
                           s.config->ctrl.password.c_str(),
                           CTRL_CODE_OK,
                           CTRL_CODE_LOGIN_FIELDS,
                           CTRL_CODE_LOGIN,
                           CTRL_CODE_SPLIT,
                           ERR_CTRL_LOGIN};
  return line_session_login(s.channel, s.timeout, s.peer.c_str(), spec);
}

int ctrl_dispatch(CtrlSession &s, const char *line) {
  LineFields fields(line);
  if (!fields.array) return err_fail(ERR_MEMORY);
  int count = fields.count();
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
  const char *why;
  if (send_greeting(s) != 0) {
    why = "greeting not sent";
  } else if (ctrl_login(s) != 0) {
    why = "login failed";
  } else {
    const LineSessionLoop loop{s.server, s.channel, s.timeout, CTRL_END, dispatch_line, &s};
    why = line_session_loop(loop);
  }
  ctrl_log(LOG_LOWLEVEL, 20007, "CTRL session [%s] ended (%s)", s.peer.c_str(), why);
}
