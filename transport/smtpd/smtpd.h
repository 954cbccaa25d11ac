// The ESMTP server: listeners, the SMTP worker pool, sessions, the command
// handlers and the submission of received mail into the spool.
//
// The server asks other modules through small operation tables that the
// corvane program fills at start-up: the directory (served domains and
// accounts), the screening lists (black, white and learned spam IPs, the
// greylist), the policy checks made at connect, HELO, MAIL, RCPT, DATA and
// the end of DATA, and the spool queue. A table left unset
// answers "not listed / allowed"; the directory and the spool default to
// the core's domain table and accounts and to the process's spool queue.
#pragma once

#include <cstddef>
#include <cstdint>

// What the session needs to know of a local account.
struct SmtpAccount {
  char user[256];
  char domain[256];
  char usertype[8];          // "U", "D", "L", ...
  bool enabled;              // account enabled and its SMTP service on
  bool expired;
  bool mailbox_full;         // no room for one more message
  bool held_elsewhere;       // hosted on another node or reached through an alias
  bool save_sent;            // keep a copy of sent mail in "send"
  int64_t max_send_size;     // bytes per message (0 or less: no limit)
  bool bind_ok_any;          // no bindnetwork: any client IP may send
};

// The directory: served domains and accounts. Every function may be null.
struct SmtpDirectoryOps {
  // Name of the default domain into buffer; false when there is none.
  bool (*default_domain)(char *buffer, size_t size);
  // HELO name of a served domain (its name when it has none) into buffer;
  // false when the domain is not served.
  bool (*domain_helo)(const char *domain, char *buffer, size_t size);
  // 1 enabled, 0 disabled, -1 not served.
  int (*domain_state)(const char *domain);
  // Fills account for user@domain (names already checked safe); false when
  // there is no such account.
  bool (*account_find)(const char *user, const char *domain, SmtpAccount *account);
  // True when the account may send from the client IP (its bindnetwork).
  bool (*account_ip_allowed)(const SmtpAccount *account, const char *ip);
  // Counts one mail against the sender account's and its domain's sending
  // limits; 0, or a refusal
  // with its reply text in reply (the session then ends).
  int (*sender_limits)(const SmtpAccount *account, char *reply, size_t size);
  // Stores the message of the file from offset on (the client's message
  // with the server's X-QZ line) into the account's folder "send". 0 or
  // an error.
  int (*save_sent)(const SmtpAccount *account, const char *path, int64_t offset);
  // The text and HTML footers of a served domain: new texts (Sys_x_Free) or
  // null where the domain has none; false when the domain is not served.
  bool (*domain_footers)(const char *domain, char **plain, char **html);
  // True when user@domain has an account file though account_find found no
  // account in it (it could not be read or parsed just now): a recipient
  // to defer, not a stranger to refuse.
  bool (*account_unreadable)(const char *user, const char *domain);
};

// Screening lists. Every function may be null (= not listed / passes).
struct SmtpScreenOps {
  bool (*ip_whitelisted)(const char *ip);
  bool (*ip_blacklisted)(const char *ip);
  bool (*helo_blacklisted)(const char *name);
  bool (*ip_smart_spam)(const char *ip);     // learned spam IP list
  void (*smart_spam_add)(const char *ip);    // add and save
  // Greylist: true when (ip, sender, rcpt) may pass now.
  bool (*greylist_pass)(const char *ip, const char *sender, const char *rcpt);
};

// The spool queue as the server uses it: a new item with the path of its
// file to write; commit makes the written file durable and queues it;
// discard removes the item's files and frees it.
// set_footers puts a domain's footers on an uncommitted item (copied); null
// drops them.
struct SmtpSpoolOps {
  void *(*create)(char *path, size_t size);
  int (*commit)(void *item, int kind);
  void (*discard)(void *item);
  int (*set_footers)(void *item, const char *plain, const char *html);
};

// The DNS resolver as the server uses it. Null: the checks that need it
// are not made.
struct SmtpDnsOps {
  // 0 when the domain has an A or MX record, else a negative code.
  int (*domain_has_host)(const char *domain);
};

struct ServerConfig;

// What a policy check sees of the session at its point. Texts a point does
// not have yet are "" (never null), counts 0.
struct SmtpPolicyInfo {
  const ServerConfig *config;  // the session's configuration snapshot
  uint64_t session_id;         // 0 at connect
  const char *command;         // the command being answered ("" at connect)
  const char *client_ip;
  const char *helo;            // the HELO or EHLO name
  const char *client_domain;   // the HELO name, then the sender's domain
  const char *sender;          // the MAIL FROM address ("" for the null sender)
  bool null_sender;
  bool authenticated;          // the transaction's sender is logged in
  bool trusted;                // the client is in SMTP_NOAUTH_IPS
  bool whitelisted;            // the client or this sender passed a white list
  const char *rcpt;            // RCPT: the address checked; later: the first one
  const char *rcpt_domain;     // RCPT: its domain; later: the last domain named
  const char *const *rcpts;    // end of DATA: every accepted address, null-ended
  int rcpt_count;
  const char *message_path;    // end of DATA: the received file, envelope first
  int64_t message_offset;      // where the client's message begins in it
  int64_t message_size;        // bytes the client sent
};

// A policy check's answer.
enum SmtpPolicyResult : int {
  SMTP_POLICY_PASS = 0,         // no objection
  SMTP_POLICY_WHITELISTED = 1,  // passed a white list: later screening is skipped
  SMTP_POLICY_REFUSE = 2,       // answer the reply; the session goes on
  SMTP_POLICY_CLOSE = 3,        // answer the reply and end the session
};

// The reply line of a refusal (without CR LF).
struct SmtpPolicyVerdict {
  char reply[512];
};

using SmtpPolicyCheck = int (*)(const SmtpPolicyInfo *info, SmtpPolicyVerdict *verdict);

// The checks that screening, the greylist, anti-spam and the filters make,
// at fixed points of a session. Each check returns an SmtpPolicyResult; any
// other value refuses. An entry left null takes the built-in check of its
// point (smtpd_policy_defaults), so a table that adds a check to a point
// that has one calls the built-in check itself.
struct SmtpPolicyOps {
  // An accepted client before the greeting: REFUSE and CLOSE both send the
  // reply raw and close the connection; WHITELISTED spares the client the
  // per-IP limits.
  SmtpPolicyCheck connect;
  // A client that passed the per-IP frequency or concurrency limits (it is
  // refused).
  void (*over_limit)(const ServerConfig *config, const char *ip);
  SmtpPolicyCheck helo;      // HELO or EHLO with a good name
  SmtpPolicyCheck mail;      // MAIL FROM accepted by the server's own checks
  SmtpPolicyCheck rcpt;      // each address of a RCPT line the server accepts
  SmtpPolicyCheck data;      // the DATA command, before "354"
  SmtpPolicyCheck data_end;  // the whole message received, before it is queued
};

// Installs the tables (copied; null resets a table to its defaults).
void smtpd_set_policy_ops(const SmtpPolicyOps *ops);
// The built-in checks: the screening lists (SmtpScreenOps) at connect and
// HELO, sender screening and the greylist at DATA; none at MAIL, RCPT and
// the end of DATA.
const SmtpPolicyOps &smtpd_policy_defaults();
void smtpd_set_directory_ops(const SmtpDirectoryOps *ops);
void smtpd_set_screen_ops(const SmtpScreenOps *ops);
void smtpd_set_spool_ops(const SmtpSpoolOps *ops);
void smtpd_set_dns_ops(const SmtpDnsOps *ops);

// Start-up step "Starting SMTP module": the worker pool, then one listener
// per configured address (SMTP_PORT alone, else SMTP_LISTENERS). 0, or the
// error of a listener that could not listen (its port is taken).
[[nodiscard]] int smtp_module_start();
// Stops the listeners (waiting for their threads) and the pool.
void smtp_module_stop();
// After a configuration reload: the worker pool takes count workers (32
// when count is below 1); nothing when the module has no pool running or
// the count is unchanged. Sessions on the old workers finish first.
void smtp_module_resize_pool(int count);

// Queues a copy of the message file at path for one recipient: a new spool
// file whose envelope names domain, local_id, sender and recipient, then the
// message from data_offset to the end. A group copy (group non-zero) is
// marked "group message" and, with a group address, carries an
// "X-QZ-Group" field first. 0; ERR_FILE_OPEN when the file cannot be opened,
// ERR_FILE_CREATE when the spool file cannot be made, ERR_BAD_ADDRESS for an
// envelope text holding a line break, ERR_FILE_WRITE or the commit's error.
// Nothing is left in the queue on failure.
int spool_submit_file(const char *path, const char *local_id, const char *domain,
                      const char *sender, const char *recipient, int64_t data_offset, int group,
                      const char *group_address);

// Text for the control server's "getsmtpsessionqueue": sessions start+1 ..
// start+*count, one line each ("%llX\tip\thelo\tsender\trcpt\tstate\r\n").
// *count becomes the lines made, *total the sessions walked. New text
// (Sys_x_Free), or null when no line was made.
[[nodiscard]] char *smtpd_session_list_text(int start, int *count, int *total);
