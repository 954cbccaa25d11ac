// What the files of the CTRL server share: the session record, the reply
// texts, the dispatcher and the command handlers.
#pragma once

#include <memory>
#include <string>

#include "core/server_config.h"

struct Channel;
struct CtrlOps;
struct LineServer;

// A handler's answer that ends the session (no command gives it yet).
inline constexpr int CTRL_END = -1000;

inline constexpr const char *CTRL_BANNER = "[Corvane 4.3.0 Ctrl Server]";

// Every reply text of the server, once.
namespace ctrl_reply {
inline constexpr const char *kOk = "OK\r\n";
inline constexpr const char *kFail = "FAIL\r\n";
inline constexpr const char *kNoDescription = "nodesc\r\n.\r\n";
inline constexpr const char *kTextPage = "%s\r\n.\r\n";
inline constexpr const char *kListPage = "%s.\r\n";
inline constexpr const char *kListHead = "%d\t%d\t%d\t%d";
inline constexpr const char *kVersion = "mailserverversion::4.3.0(%s)[Win32/Ix86]\r\n";
inline constexpr const char *kMailPath = "mailpath::%s\r\n";
inline constexpr const char *kMailDir = "maildir::";
}  // namespace ctrl_reply

// Status codes of the replies.
inline constexpr int CTRL_CODE_OK = 200;
inline constexpr int CTRL_CODE_DATA = 600;
inline constexpr int CTRL_CODE_LIST_SYNTAX = 500;
inline constexpr int CTRL_CODE_SPLIT = 501;
inline constexpr int CTRL_CODE_LOGIN_FIELDS = 502;
inline constexpr int CTRL_CODE_LOGIN = 503;
inline constexpr int CTRL_CODE_SYNTAX = 505;

struct CtrlSession {
  Channel *channel = nullptr;
  LineServer *server = nullptr;
  std::shared_ptr<const ServerConfig> config;
  int timeout = 30;
  std::string peer;
};

// ---- Replies (ctrl_session.cpp). ----
// "<code> OK" or "<code> <message of error>"; 0 or the write's code.
int ctrl_status(CtrlSession &s, int code, int error);
// One text line (the line writer adds CRLF); 0 or the write's code.
int ctrl_text(CtrlSession &s, const char *text);
int ctrl_textf(CtrlSession &s, const char *format, ...) __attribute__((format(printf, 2, 3)));
// One line on the ctrl log.
void ctrl_log(int level, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));
// The installed operations of the later modules.
const CtrlOps &ctrl_ops();

// ---- The session (ctrl_session.cpp). ----
// Reads the login line and checks it; 0 accepted, else the error code.
int ctrl_login(CtrlSession &s);
// Splits a command line and runs its handler: the handler's result, or
// ERR_CTRL_SYNTAX for an empty line or an unknown word (answered 505).
int ctrl_dispatch(CtrlSession &s, const char *line);
void ctrl_session_run(CtrlSession &s);

// ---- Paged listings (ctrl_cmd_list.cpp). ----
using CtrlLister = char *(*)(int start, int *count, int *total);
// "<cmd> start count": the lister's page with its 600 head line, 200 OK
// when it gives no text, 500 when start or count is missing.
int ctrl_list_reply(CtrlSession &s, char **fields, int count, CtrlLister lister);

// ---- Command handlers: (session, fields with the command word first,
// number of fields) -> 0, a negative code, or CTRL_END. ----
int ctrl_cmd_getqueue(CtrlSession &s, char **fields, int count);
int ctrl_cmd_deletequeue(CtrlSession &s, char **fields, int count);
int ctrl_cmd_getsmartspamip(CtrlSession &s, char **fields, int count);
int ctrl_cmd_addsmartspamip(CtrlSession &s, char **fields, int count);
int ctrl_cmd_delsmartspamip(CtrlSession &s, char **fields, int count);
int ctrl_cmd_getsmtpsessionqueue(CtrlSession &s, char **fields, int count);
int ctrl_cmd_getpop3sessionqueue(CtrlSession &s, char **fields, int count);
int ctrl_cmd_getimap4sessionqueue(CtrlSession &s, char **fields, int count);
int ctrl_cmd_getsendmailsessionqueue(CtrlSession &s, char **fields, int count);
int ctrl_cmd_getxmppc2ssession(CtrlSession &s, char **fields, int count);
int ctrl_cmd_getmailserverinfo(CtrlSession &s, char **fields, int count);
int ctrl_cmd_getalarm(CtrlSession &s, char **fields, int count);
int ctrl_cmd_bayeslearn(CtrlSession &s, char **fields, int count);
int ctrl_cmd_getbayesinfo(CtrlSession &s, char **fields, int count);
int ctrl_cmd_checkspam(CtrlSession &s, char **fields, int count);

// A whole non-negative decimal field of at most 9 digits into *value;
// false for anything else (sign, blank, letters, empty).
bool ctrl_parse_count(const char *text, int *value);

// ---- Paths named by the peer (ctrl_cmd_info.cpp). ----
// True when path is absolute, has no "." or ".." part and lies under the
// server root or a mail-store root.
bool ctrl_path_allowed(const char *path);
