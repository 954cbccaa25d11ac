// What the files of the POP3 server share: the session and maildrop
// records, the reply texts, and the functions of the session, the commands
// and the message list.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/netctl.h"
#include "core/server_config.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

struct Channel;
struct UserInfo;
struct Pop3RemoteStoreOps;

// A handler's answer that ends the session.
inline constexpr int POP3_END = -1000;

// Every reply text of the server, once.
namespace pop3_reply {
inline constexpr const char *kBlocked = "-ERR you is blocked\r\n";
inline constexpr const char *kBusy1 = "-ERR system is busy now(1)\r\n";
inline constexpr const char *kBusy2 = "-ERR system is busy now(2)\r\n";
inline constexpr const char *kGreeting = "+OK %s service ready; %s %s";
inline constexpr const char *kGreetingHello = "+OK %s %s";
inline constexpr const char *kTooLong = "-ERR command too long";
inline constexpr const char *kArgTooLong = "-ERR Command too long";
inline constexpr const char *kInvalidCommand = "-ERR Invalid command";
inline constexpr const char *kNotValidHere = "-ERR Command not valid here";
inline constexpr const char *kInvalidSyntax = "-ERR Invalid syntax";
inline constexpr const char *kInvalidUser = "-ERR Invalid username";
inline constexpr const char *kNetctlBlocked = "-ERR You are blocked by networkcontrol";
inline constexpr const char *kPasswordRequired = "+OK Password required for %s@%s";
inline constexpr const char *kMaildrop = "+OK Maildrop has %d messages (%lu bytes)";
inline constexpr const char *kStat = "+OK %d %lu";
inline constexpr const char *kListLine = "%d %lu";
inline constexpr const char *kUidlCount = "+OK %d";
inline constexpr const char *kUidlOne = "+OK %d %s";
inline constexpr const char *kNoSuchMessage = "-ERR No such message";
inline constexpr const char *kNoDelete = "+OK you can not delete mail";
inline constexpr const char *kDeleted = "+OK Message deleted";
inline constexpr const char *kLast = "+OK %d";
inline constexpr const char *kOk = "+OK";
inline constexpr const char *kTopSize = "+OK message is %lu bytes";
inline constexpr const char *kNotExist = "-ERR message %s do not exist";
inline constexpr const char *kCapa = "+OK Capability list follows";
inline constexpr const char *kTlsUnsupported = "-ERR TLS is not supported";
inline constexpr const char *kTlsOn = "-ERR TLS is on the way";
inline constexpr const char *kTlsReady = "+OK Ready to start TLS";
inline constexpr const char *kTlsFailed = "-ERR TLS not available due to temporary reason";
inline constexpr const char *kBye = "+OK Bye(%s)";
inline constexpr const char *kErrorCode = "-ERR %s";
inline constexpr const char *kNotAllowed = "-ERR pop3 function not allowed for this user";
inline constexpr const char *kDomainDisabled = "-ERR the domain is disable";
inline constexpr const char *kMemory = "-ERR memory error";
inline constexpr const char *kNoList = "-ERR can not build the message list for this user";
inline constexpr const char *kExpired = "-ERR user is expired";
inline constexpr const char *kBindNetwork = "-ERR IP is not be bindnetwork for this user";
inline constexpr const char *kAccessDenied = "-ERR Access denied";
inline constexpr const char *kInvalidAuth = "-ERR Invalid auth or access denied";
}  // namespace pop3_reply

inline constexpr const char *POP3_BANNER = "[Corvane 4.3.0 (Win32/Ix86) POP3 Server]";

enum Pop3State : int { POP3_STATE_INIT = 0, POP3_STATE_USER = 1, POP3_STATE_LOGGED = 2,
                       POP3_STATE_EXIT = 3 };

// Entry flags.
inline constexpr uint32_t POP3_MSG_DELETED = 1;
inline constexpr uint32_t POP3_MSG_RETRIEVED = 2;
inline constexpr uint32_t POP3_MSG_READ = 4;

// Login failure codes (pop3_login's out code; 0 none).
enum Pop3LoginCode : int { POP3_LOGIN_NOT_ALLOWED = 2, POP3_LOGIN_DOMAIN_DISABLED = 3,
                           POP3_LOGIN_MEMORY = 4, POP3_LOGIN_NO_LIST = 5,
                           POP3_LOGIN_EXPIRED = 6, POP3_LOGIN_BINDNETWORK = 7 };

struct Pop3MessageEntry {
  uint32_t flags = 0;
  std::string name;       // "<folder>\<file>"
  int64_t size = 0;       // file size less the preamble
  int64_t file_size = 0;
};

struct Pop3Maildrop {
  UserInfo *user = nullptr;  // owned
  std::string home;          // with trailing '/'
  std::string maildir;       // "<home>Maildir/"
  std::vector<Pop3MessageEntry> messages;
  int count = 0;             // not marked deleted
  int64_t total = 0;
  int last = 0;
  int timeout = 0;
  bool remote = false;       // listed by the remote mail store
  ~Pop3Maildrop();
};

struct Pop3Listener {
  ListenerAddress address;
  SysSocket socket = SYS_INVALID_SOCKET;
  SysHandle thread = nullptr;
  std::atomic<bool> stop{false};
  std::atomic<int> active{0};
};

// Where the doubling of the wait after failed logins stops, so a client
// that keeps failing holds a worker for a bounded time per attempt (and
// the count never overflows).
inline constexpr int POP3_BADLOGIN_WAIT_MAX = 60;
// The wait after the next failed login: twice this one up to
// POP3_BADLOGIN_WAIT_MAX (a configured wait above it stays as it is);
// 0 stays 0 (no wait configured).
int pop3_next_badlogin_wait(int wait);

struct Pop3Session {
  Channel *channel = nullptr;
  std::shared_ptr<const ServerConfig> config;
  int state = POP3_STATE_INIT;
  uint64_t id = 0;
  Pop3Listener *listener = nullptr;
  std::string ip;
  uint32_t ip_number = 0;
  int badlogin_wait = 0;
  std::string domain;  // session domain
  std::string login;   // as typed, lower case
  std::string user;
  std::string timestamp;  // APOP time stamp of the greeting
  int invalid_count = 0;
  int before_auth_count = 0;
  int failed_logins = 0;
  std::unique_ptr<Pop3Maildrop> drop;
  NetctlHold login_hold;   // kind 1
  NetctlHold domain_hold;  // kind 3
};

// ---- Replies (pop3_session.cpp). ----
// Sends one line; 0, or POP3_END when it cannot be sent.
int pop3_send(Pop3Session &s, const char *text);
int pop3_sendf(Pop3Session &s, const char *format, ...) __attribute__((format(printf, 2, 3)));
// "-ERR <message of code>"; 0 or POP3_END.
int pop3_reply_error(Pop3Session &s, int code);
void pop3_set_state(Pop3Session &s, int state);
// One line on the POP3 log under the session's whole 64-bit id.
void pop3_log(const Pop3Session &s, int level, int code, const char *format, ...)
    __attribute__((format(printf, 4, 5)));

// ---- The session (pop3_session.cpp). ----
void pop3_session(Pop3Session &s);
// Runs one command line; 0 goes on, POP3_END ends.
int pop3_dispatch(Pop3Session &s, const char *line);
void pop3_registry_add(Pop3Session *s);
void pop3_registry_remove(Pop3Session *s);

// ---- Command handlers: (session, whole line) -> 0 or POP3_END. ----
int pop3_cmd_user(Pop3Session &s, const char *line);
int pop3_cmd_pass(Pop3Session &s, const char *line);
int pop3_cmd_apop(Pop3Session &s, const char *line);
int pop3_cmd_stat(Pop3Session &s, const char *line);
int pop3_cmd_list(Pop3Session &s, const char *line);
int pop3_cmd_uidl(Pop3Session &s, const char *line);
int pop3_cmd_retr(Pop3Session &s, const char *line);
int pop3_cmd_top(Pop3Session &s, const char *line);
int pop3_cmd_dele(Pop3Session &s, const char *line);
int pop3_cmd_noop(Pop3Session &s, const char *line);
int pop3_cmd_last(Pop3Session &s, const char *line);
int pop3_cmd_rset(Pop3Session &s, const char *line);
int pop3_cmd_quit(Pop3Session &s, const char *line);
int pop3_cmd_capa(Pop3Session &s, const char *line);
int pop3_cmd_stls(Pop3Session &s, const char *line);

// ---- Login and the message list (pop3_maildrop.cpp). ----
// Name of the domain table's default domain ("" without one).
std::string pop3_default_domain();
// The maildrop of a checked login, or null with *code set (0: no account).
// password null: the caller verified an APOP digest instead.
std::unique_ptr<Pop3Maildrop> pop3_login(Pop3Session &s, const char *domain, const char *user,
                                         const char *password, UserInfo *looked_up, int *code);
// The remote mail store's operations (pop3_set_remote_store_ops).
const Pop3RemoteStoreOps &pop3_remote_store();
// Lists the entries of the remote mail store into drop. 0 or the error.
int pop3_list_remote_store(Pop3Maildrop &drop);
// Lists Maildir/new then Maildir/cur under the mailbox lock (or the remote
// store's entries for a CLUSTER account). 0 or the error.
int pop3_build_message_list(Pop3Maildrop &drop);
// Appends the entries of one folder of maildir.
int maildir_list_folder(Pop3Maildrop &drop, const char *folder);
// The path of an entry's file.
std::string pop3_entry_path(const Pop3Maildrop &drop, const Pop3MessageEntry &entry);
// Offset of the message after the stored preamble.
int64_t pop3_message_start(const char *path);
// Deletes the marked messages and sets the read byte of the retrieved ones.
void pop3_commit_deletes(Pop3Session &s);
// Ends the maildrop; commits when commit is set.
void pop3_session_end(Pop3Session &s, bool commit);
// Finds entry n (1-based, text): the entry or null with *code
// ERR_MESSAGE_OUT_OF_RANGE / ERR_MESSAGE_DELETED.
Pop3MessageEntry *pop3_find_entry(Pop3Maildrop &drop, int n, int *code);

// ---- Sending (pop3_send.cpp). ----
int pop3_send_message(Pop3Session &s, int n);
int pop3_send_top(Pop3Session &s, int n, int lines);
