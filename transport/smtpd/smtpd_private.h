// What the files of the ESMTP server share: the listener, job and session
// records, the command handlers and the submission functions.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/netctl.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "transport/smtpd/smtpd.h"

struct BufFile;
struct Channel;
struct GuardedBlock;

inline constexpr const char *SMTPD_BANNER = "[Corvane 4.3.0 (Win32/Ix86) ESMTP Server]";
inline constexpr const char *SMTPD_BUILD_STAMP = "200911171109t";
// A handler result after which the session ends.
inline constexpr int SMTPD_END = -1000;

// One listen address (kept in a GuardedBlock; the thread reads it locked).
struct SmtpListener {
  int port;
  uint32_t flags;        // bit 0: stop
  char bind[128];        // "all" or a dotted IPv4 address
  bool tls;              // TLS at connect (port other than 25), offers STARTTLS
  SysHandle thread;
  // The listening sockets, which the stop shuts down to end the accept wait.
  SysSocket sockets[32];
  int socket_count;
};

// One run of the SMTP module, from its start to its stop: the stop flag
// that its listeners and the sessions they hand over poll. smtp_module_stop
// raises the flag of the current run and puts a fresh run in its place, so
// a stop reaches every session of its run and no later one.
struct SmtpRun {
  std::atomic<bool> stop{false};
};

// One accepted connection on its way to a worker.
struct SmtpJob {
  std::shared_ptr<SmtpRun> run;  // the run of the listener that accepted it
  SysSocket socket;
  GuardedBlock *listener;
  bool whitelisted;
  bool cac_taken;        // the per-IP concurrency count was taken for it
  NetctlHold ip_hold;    // what network control counted for the client IP
};

enum SmtpSessionState : int {
  SMTP_STATE_INIT = 0,
  SMTP_STATE_HELO = 1,
  SMTP_STATE_AUTHENTICATED = 2,
  SMTP_STATE_MAIL = 3,
  SMTP_STATE_RCPT = 4,
  SMTP_STATE_EXIT = 5,
};

inline constexpr uint32_t SMTP_FLAG_AUTHENTICATED = 8;

// One mail transaction, MAIL FROM to the end of DATA. A reset (RSET, HELO,
// EHLO, the end of DATA, STARTTLS) releases what it holds and replaces the
// record whole; nothing of a transaction leaks into the next. The login is
// the session's and outlives every reset.
struct SmtpTransaction {
  std::string mail_line;             // the MAIL FROM line as sent
  std::string sender;                // its address ("" for the null sender)
  char sender_user[256] = "";        // the address's local part
  bool null_sender = false;
  bool sender_authenticated = false; // MAIL FROM came after a login
  // The sender account: the logged-in account, or the one MAIL FROM names
  // (which may refuse, never grant).
  bool has_account = false;
  SmtpAccount account{};
  std::string orgsender;
  int rcpt_count = 0;
  std::vector<std::string> rcpts;    // every accepted address, in order
  std::string last_rcpt;             // the first address of the last RCPT line
  std::string current_rcpts;         // the addresses of the last RCPT line
  std::string rcpt_lines;            // "RCPT TO:<a,b>" lines for the envelope
  char first_rcpt[256] = "";
  char first_rcpt_domain[256] = "";
  char dest_domain[256] = "";        // domain of the last address checked
  bool local_rcpt_seen = false;
  bool self_addressed = false;
  bool whitelisted = false;          // this sender passed a white list
  uint64_t message_uid = 0;
  char local_id[256] = "";
  BufFile *temp_file = nullptr;      // the session's temp file while DATA writes it
  int64_t data_offset = 0;           // where the message begins in that file
  // The spool item made once DATA is answered, while the client sends, so
  // that its file exists by the final "."; the submission takes it, else
  // the reset discards it.
  void *spool_item = nullptr;
  char spool_path[1024] = "";
  // What network control counted for the sender and recipients.
  NetctlHold holds;
};

struct SmtpSession {
  SmtpSessionState state;
  GuardedBlock *listener;
  uint32_t flags;
  SysSockAddr peer;
  SysSockAddr local;
  char peer_ip[64];
  char local_ip[64];
  uint64_t id;
  int64_t max_message_size;          // bytes, -1 no limit
  char domain[256];
  char helo_name[256];
  char client_domain[256];
  char logon_user[128];
  char temp_path[260];               // the transactions' file, emptied at DATA
  bool temp_queued;                  // it holds a message already queued
  char stamp[256];
  int error_count;
  // The logged-in account of an authenticated session: the sender account
  // of each of its transactions, whatever MAIL FROM claims.
  bool has_auth_account;
  SmtpAccount auth_account;
  int auth_failures;                 // failed AUTH commands, never reset
  bool tls_allowed;
  int command_count;
  bool whitelisted;                  // the client passed a white list at connect
  bool trusted_ip;
  int64_t last_size;
  SmtpTransaction tx;
  // What the control server's list shows, copied under the list's mutex
  // after each command (the worker alone changes the fields above).
  struct {
    char helo[256];
    char sender[256];
    char rcpt[256];
    SmtpSessionState state;
  } view;
  std::shared_ptr<const ServerConfig> config;
  Channel *channel;
  std::shared_ptr<SmtpRun> run;  // null outside a listener's run: never stopping
};

// Process-wide state.
// The current run (shared with whoever holds it).
std::shared_ptr<SmtpRun> smtpd_current_run();
// True when the session's run is stopping.
bool smtpd_stopping(const SmtpSession *session);
const SmtpDirectoryOps &smtpd_directory();
const SmtpScreenOps &smtpd_screen();
const SmtpSpoolOps &smtpd_spool();
const SmtpDnsOps &smtpd_dns();
// The real spool queue's operations (the default).
const SmtpSpoolOps &smtpd_spool_queue_ops();
// The core's domain table and accounts (the default directory).
const SmtpDirectoryOps &smtpd_directory_core_ops();

// Session.
void smtpd_session_job(void *job);
// Shuts down the connection of every listed session, so that sessions
// waiting for their clients end at once (the module stop).
void smtpd_sessions_interrupt();
int smtpd_session_init(SmtpSession *session, GuardedBlock *listener, Channel *channel);
void smtpd_session_run(SmtpSession *session, GuardedBlock *listener, Channel *channel);
int smtpd_dispatch(SmtpSession *session, const char *line, Channel *channel);
void smtpd_session_cleanup(SmtpSession *session);
void smtpd_set_state(SmtpSession *session, SmtpSessionState state);
void smtpd_reset_transaction(SmtpSession *session);
void smtpd_log_transaction(SmtpSession *session, const char *recipient, const char *status,
                           int64_t size, const char *sender);
// After a failed read of the session's channel: when it timed out (its read
// time-out or its deadline), logs what was being read and sends the 421
// time-out reply; true then, false for any other failure (nothing sent).
bool smtpd_read_failed(SmtpSession *session, const char *what);
// Sends one reply line (CRLF added): 0, or SMTPD_END when the send failed.
int smtpd_reply(SmtpSession *session, const char *text);
int smtpd_replyf(SmtpSession *session, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
void smtpd_log(SmtpSession *session, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
bool smtpd_listener_tls(GuardedBlock *listener);
bool smtpd_listener_plain_port25(GuardedBlock *listener);
bool smtpd_authenticated(const SmtpSession *session);
// True when the client (at connect) or the transaction's sender (screening)
// passed a white list.
bool smtpd_whitelisted(const SmtpSession *session);
// What a successful AUTH does: the authenticated flag, the logon user, the
// logged-in account (looked up as user@domain) and SMTP_STATE_AUTHENTICATED.
// False when no such account exists (nothing changes then).
bool smtpd_session_login(SmtpSession *session, const char *user, const char *domain);
// Forgets a login (STARTTLS starts the session over).
void smtpd_session_logout(SmtpSession *session);
// True when a served domain of that name exists.
bool smtpd_domain_served(const char *domain);
// Looks up user@domain when both parts are safe names.
bool smtpd_account_find(const char *user, const char *domain, SmtpAccount *account);

// The addresses of an envelope line: between the first "<" and the first
// ">" when both are there, else after the first ":"; split at ",;:", empty
// pieces dropped, each trimmed of blanks. False when nothing is left.
bool smtpd_parse_addresses(const char *line, std::vector<std::string> *out);
// The addresses of a RCPT TO line, which may name several paths one after
// another ("RCPT TO:<a@x.test>,<b@x.test>", separated by "," ";" or blanks),
// each read like a whole envelope line; what follows the last path is not
// an address. A line without "<" is read by smtpd_parse_addresses. False
// when a path is empty or nothing is left.
bool smtpd_parse_rcpt_addresses(const char *line, std::vector<std::string> *out);
std::string smtpd_trim(std::string text);

// Sender screening at DATA: 2 passed (white-listed), 1 blocked, 0 no
// verdict. A white list marks the transaction white-listed.
int smtpd_antispam_checks(SmtpSession *session);
// The same on a policy view, marking nothing: *whitelisted tells whether a
// white list passed the sender (an RWL pass is no white list).
int smtpd_screen_sender(const SmtpPolicyInfo *info, bool *whitelisted);

// ---- Policy checks (smtpd_policy.cpp). ----
// The table in force, every entry filled.
const SmtpPolicyOps &smtpd_policy();
// The view of a session for its checks; texts point into the session.
SmtpPolicyInfo smtpd_policy_info(const SmtpSession *session, const char *command);
// Runs one check and carries out its answer: a white list marks the
// transaction, a refusal is answered (resetting the transaction when reset
// is set) and logged. 0 when the command goes on, else the handler's result
// (ERR_FILTER_REJECTED or SMTPD_END).
// Makes the verdict's reply one refusal line: cut at a line break, and the
// local-error reply in place of anything that is not a 4xx or 5xx reply.
void smtpd_policy_reply_check(SmtpPolicyVerdict *verdict);
int smtpd_policy_run(SmtpSession *session, SmtpPolicyCheck check, const SmtpPolicyInfo &info,
                     bool reset);

// Handlers: 0, a negative code (the session goes on) or SMTPD_END.
int smtpd_cmd_mail(SmtpSession *session, const char *line, Channel *channel);
int smtpd_cmd_rcpt(SmtpSession *session, const char *line, Channel *channel);
int smtpd_cmd_data(SmtpSession *session, const char *line, Channel *channel);
int smtpd_cmd_helo(SmtpSession *session, const char *line, Channel *channel);
int smtpd_cmd_ehlo(SmtpSession *session, const char *line, Channel *channel);
int smtpd_cmd_auth(SmtpSession *session, const char *line, Channel *channel);
int smtpd_cmd_rset(SmtpSession *session, const char *line, Channel *channel);
int smtpd_cmd_vrfy(SmtpSession *session, const char *line, Channel *channel);
int smtpd_cmd_etrn(SmtpSession *session, const char *line, Channel *channel);
int smtpd_cmd_noop(SmtpSession *session, const char *line, Channel *channel);
int smtpd_cmd_quit(SmtpSession *session, const char *line, Channel *channel);
int smtpd_cmd_starttls(SmtpSession *session, const char *line, Channel *channel);


// Where the DATA reader stands: whether the next piece begins a line (after
// CR LF only), and whether the last piece ended in CR.
struct SmtpDataScan {
  bool line_start = true;
  bool last_cr = false;
};
// Takes one piece as chan_read_line_raw returns it (through its LF, or part
// of a longer line): true when it is the end mark, a "." CR LF that begins a
// line. Otherwise moves the scan past it.
bool smtpd_data_scan_piece(SmtpDataScan *scan, const char *piece, int n);

// Submission.
int smtpd_write_spool_header(SmtpSession *session);
int spool_write_first_line(BufFile *file, const char *client_domain, const char *peer_ip,
                           const char *domain, const char *local_ip, const char *agent);
std::string smtp_build_received(const char *client_ip, const char *domain, const char *server_ip,
                                const char *local_id, const char *date);
int smtpd_submit_packed_file(const char *temp_path, int kind);
// The same into a spool item made beforehand (with its file's path), or a
// new one when item is null. The item is the submission's either way:
// queued on 0, discarded on failure.
int smtpd_submit_packed_file_into(const char *temp_path, int kind, void *item,
                                  const char *item_path);
// From rewriting of SMTP_FROM_MAILFROM_PROCESS on the closed temp file: 1
// when the message is refused ("REJECT"), else 0 (rewritten for "MODIFY").
int smtpd_custom_process(SmtpSession *session);
