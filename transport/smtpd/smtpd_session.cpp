// One ESMTP session: the pool job around a connection, the greeting, the
// command loop with its limits, the command table and its dispatcher, the
// list of active sessions and the transaction log line.
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "core/cac.h"
#include "core/netctl.h"
#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/gblock.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/sys/temp_file.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/date.h"
#include "foundation/text/str.h"
#include "transport/sasl/sasl.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/smtpd/smtpd_reply.h"

namespace {

// Carries one accepted connection from its socket to its end. smtpd_session_job wraps the socket
// in a channel, starts TLS where the listener wants it at once, and calls smtpd_session_run, whose
// loop reads a line under a deadline and gives it to smtpd_dispatch. The dispatcher checks the
// line against kCommands and the session's state before a handler runs; SMTPD_END, the Exit state
// or a limit ends the loop. smtpd_reset_transaction gives back what a transaction holds, both
// between messages and at cleanup. The list of sessions is shared between threads, and its mutex
// also guards each session's view.
constexpr int kChannelBuffer = 4096;
constexpr int kCommandBuffer = 1024;   // 1023 bytes and the NUL

using Handler = int (*)(SmtpSession *, const char *, Channel *);

// Exit is left out, so no command is valid once the session has reached it.
inline constexpr unsigned kAny = (1u << SMTP_STATE_INIT) | (1u << SMTP_STATE_HELO) |
                                 (1u << SMTP_STATE_AUTHENTICATED) | (1u << SMTP_STATE_MAIL) |
                                 (1u << SMTP_STATE_RCPT);
// One bit per state, so a table row can combine them and smtpd_dispatch can test 1u <<
// session->state. RCPT TO has kMail | kRcpt: it is valid after MAIL and again after an earlier
// recipient.
inline constexpr unsigned kInit = 1u << SMTP_STATE_INIT;
inline constexpr unsigned kHelo = 1u << SMTP_STATE_HELO;
inline constexpr unsigned kAuthed = 1u << SMTP_STATE_AUTHENTICATED;
inline constexpr unsigned kMail = 1u << SMTP_STATE_MAIL;
inline constexpr unsigned kRcpt = 1u << SMTP_STATE_RCPT;

// Command flags.
inline constexpr unsigned kSecret = 1;      // logged as its first two words only
inline constexpr unsigned kSequence502 = 2; // out of sequence: "502", not "503"
inline constexpr unsigned kMustAuth = 4;    // with SMTP_ENABLE_MUST_AUTH, only after a login
inline constexpr unsigned kPlainOnly = 8;   // refused once the connection is TLS

struct Command {
  const char *word;   // compared with the line's first characters, any case
  // Gets the whole line, command word included. Its result is what smtpd_dispatch returns, and
  // SMTPD_END makes the session loop stop.
  Handler handler;
  unsigned states;    // states in which the command is valid
  unsigned flags;
};

// Tried in this order.
const Command kCommands[] = {
    {"MAIL FROM:", smtpd_cmd_mail, kHelo | kAuthed, 0},
    {"RCPT TO:", smtpd_cmd_rcpt, kMail | kRcpt, 0},
    {"DATA", smtpd_cmd_data, kRcpt, kMustAuth},
    {"HELO", smtpd_cmd_helo, kInit | kHelo, 0},
    {"EHLO", smtpd_cmd_ehlo, kInit | kHelo, kSequence502},
    {"AUTH", smtpd_cmd_auth, kHelo, kSecret},
    {"RSET", smtpd_cmd_rset, kAny, 0},
    {"VRFY", smtpd_cmd_vrfy, kAny, 0},
    {"ETRN", smtpd_cmd_etrn, kAny, 0},
    {"NOOP", smtpd_cmd_noop, kAny, 0},
    {"QUIT", smtpd_cmd_quit, kAny, 0},
    {"STARTTLS", smtpd_cmd_starttls, kAny, kPlainOnly},
};

// A prefix match where the first hit wins, so a new word that begins with another table word must
// stand before it. Null means an unknown command.
const Command *find_command(const char *line) {
  for (const Command &command : kCommands)
    if (str_starts_with_nocase(line, command.word)) return &command;
  return nullptr;
}

// Indexed by SmtpSessionState, so the names must stay in the order of that enum.
const char *const kStateNames[] = {"Init", "Helo", "Authenticated", "Mail", "Rcpt", "Exit"};

// The pointers are not owned: smtpd_session_job takes its session off the list before it frees it.
struct SessionList {
  std::mutex mutex;
  std::list<SmtpSession *> sessions;
};

// Made on the first call and never deleted, so a session thread still running while the process
// exits finds the mutex alive.
SessionList &session_list() {
  static SessionList *list = new SessionList;
  return *list;
}

// Bytes outside 0x20..0x7E other than TAB.
bool has_bad_bytes(const char *line) {
  // Read as unsigned, a byte such as 0xC3 is 195 and fails the upper bound, so UTF-8 text outside
  // ASCII is refused; DEL (0x7F) fails it too.
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(line); *p; p++)
    if ((*p < 0x20 && *p != '\t') || *p > 0x7E) return true;
  return false;
}

// The logged form of a secret command's line: its first two words (AUTH
// and the mechanism), never the initial response.
std::string masked(const char *line) {
  // "AUTH PLAIN abcd" becomes "AUTH PLAIN". A line with no second blank, such as "AUTH LOGIN", is
  // returned whole.
  std::string text(line);
  size_t blank = text.find(' ');
  if (blank == std::string::npos) return text;
  size_t next = text.find(' ', blank + 1);
  return next == std::string::npos ? text : text.substr(0, next);
}

// The code counts only if the reply went out; a failed write turns it into SMTPD_END, so the loop
// does not go on with a dead connection.
int reply_code(SmtpSession *session, const char *text, int code) {
  return smtpd_reply(session, text) == 0 ? code : SMTPD_END;
}

// Copies under the list's mutex because smtpd_session_list_text reads the view from other threads,
// while the handlers change helo_name and tx without a lock. The view therefore shows the session
// as it was after its last command.
void publish_view(SmtpSession *session) {
  std::lock_guard<std::mutex> lock(session_list().mutex);
  Sys_x_Snprintf(session->view.helo, sizeof session->view.helo, "%s", session->helo_name);
  Sys_x_Snprintf(session->view.sender, sizeof session->view.sender, "%s", session->tx.sender.c_str());
  Sys_x_Snprintf(session->view.rcpt, sizeof session->view.rcpt, "%s", session->tx.last_rcpt.c_str());
  session->view.state = session->state;
}

}  // namespace

// The text is formatted first and then logged through "%s", so a percent sign that came from the
// client is not taken as a format. A null session is logged with id 0.
void smtpd_log(SmtpSession *session, int level, const char *format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  Sys_x_Vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // The whole 64-bit session id prefixes the line.
  log_write(log_channel_get(LOG_MOD_SMTP), session ? session->id : 0, level, 0, "%s", text);
}

// Returns SMTPD_END when the write fails, so a handler can pass the result straight on to end the
// session.
int smtpd_reply(SmtpSession *session, const char *text) {
  int timeout = session->config->smtp.std_timeout;
  return chan_write_line(session->channel, text, timeout) < 0 ? SMTPD_END : 0;
}

int smtpd_replyf(SmtpSession *session, const char *format, ...) {
  char text[2048];
  va_list args;
  va_start(args, format);
  Sys_x_Vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return smtpd_reply(session, text);
}

bool smtpd_authenticated(const SmtpSession *session) {
  return (session->flags & SMTP_FLAG_AUTHENTICATED) != 0;
}

// The session's flag is set at connect and lasts for the connection; the transaction's flag goes
// with the next reset.
bool smtpd_whitelisted(const SmtpSession *session) {
  return session->whitelisted || session->tx.whitelisted;
}

// Looks the account up into a local first, so a failed login leaves the session as it was.
// logon_user is built from the names the directory returned, not from those the client gave.
bool smtpd_session_login(SmtpSession *session, const char *user, const char *domain) {
  SmtpAccount account{};
  if (!smtpd_account_find(user, domain, &account)) return false;
  session->auth_account = account;
  session->has_auth_account = true;
  session->flags |= SMTP_FLAG_AUTHENTICATED;
  Sys_x_Snprintf(session->logon_user, sizeof session->logon_user, "%s@%s", account.user,
                 account.domain);
  smtpd_set_state(session, SMTP_STATE_AUTHENTICATED);
  return true;
}

// Leaves the state alone; with the flag cleared, a later smtpd_reset_transaction goes back to Helo
// instead of Authenticated.
void smtpd_session_logout(SmtpSession *session) {
  session->flags &= ~SMTP_FLAG_AUTHENTICATED;
  session->has_auth_account = false;
  session->auth_account = SmtpAccount{};
  session->logon_user[0] = '\0';
}

void smtpd_set_state(SmtpSession *session, SmtpSessionState state) {
  if (session->state != state)
    smtpd_log(session, LOG_DEBUG, "state %s -> %s", kStateNames[session->state],
              kStateNames[state]);
  session->state = state;
}

// Writes nothing unless log_session is on. Null names become empty fields, and a negative size is
// logged as 0, since the unsigned cast would turn -1 into 18446744073709551615.
void smtpd_log_transaction(SmtpSession *session, const char *recipient, const char *status,
                           int64_t size, const char *sender) {
  if (!session->config->smtp.log_session) return;
  smtpd_log(session, LOG_MESSAGE,
            "SvrFQDN:\"%s\"\tSvrDomain:\"%s\"\tClientIP:\"%s\"\tClientDomain:\"%s\"\t"
            "DestDomain:\"%s\"\tSender:\"%s\"\tRecipient:\"%s\"\tMessageID:\"%s\"\t"
            "Status:\"%s\"\tLogonUser:\"%s\"\tMsgSize:\"%llu\"",
            "", session->domain, session->peer_ip, session->client_domain, session->tx.dest_domain,
            sender ? sender : "", recipient ? recipient : "", session->tx.local_id, status,
            session->logon_user, static_cast<unsigned long long>(size < 0 ? 0 : size));
}

// Can be called at any time and more than once: the handles are tested before use and tx is
// emptied at the end, so nothing is closed or discarded twice. The temporary file's path belongs
// to the session and outlives the reset.
void smtpd_reset_transaction(SmtpSession *session) {
  SmtpTransaction &tx = session->tx;
  // Closed before the delete below, because Windows may refuse to delete a file that is still
  // open.
  if (tx.temp_file) (void)Sys_x_Close(tx.temp_file);
  if (tx.spool_item) smtpd_spool().discard(tx.spool_item);
  // What a transaction wrote and did not queue goes now; the file of a
  // queued message is kept for the session's next DATA to empty and reuse.
  if (session->temp_path[0] && !session->temp_queued) (void)Sys_x_DeleteFile(session->temp_path);
  // Counts taken for this transaction's sender and recipients go back now.
  netctl_release(netctl_smtp(), &tx.holds);
  tx = SmtpTransaction{};
  // Exit is final; the reset at cleanup must not take a session that has quit back to Helo.
  if (session->state == SMTP_STATE_EXIT) return;
  // From Rcpt a logged-in session returns to Authenticated and another one to Helo, so the client
  // need not greet again. A session still in Init stays there.
  if (smtpd_authenticated(session))
    smtpd_set_state(session, SMTP_STATE_AUTHENTICATED);
  else if (session->state > SMTP_STATE_INIT)
    smtpd_set_state(session, SMTP_STATE_HELO);
}

// True means a time-out, either of the whole-line deadline or of a single read, and the client has
// been told. False means the read failed some other way, and no reply is sent.
bool smtpd_read_failed(SmtpSession *session, const char *what) {
  if (!chan_read_deadline_passed(session->channel) && err_get() != ERR_TIMEOUT) return false;
  smtpd_log(session, LOG_ERROR, "IP(%s) read timeout: %s", session->peer_ip, what);
  (void)smtpd_replyf(session, smtp_reply::kTimedOut, session->domain);
  return true;
}

int smtpd_session_init(SmtpSession *session, GuardedBlock *listener, Channel *channel) {
  bool whitelisted = session->whitelisted;
  *session = SmtpSession{};
  session->whitelisted = whitelisted;
  // Taken once and kept, so a configuration published later does not change the limits of a
  // running session.
  session->config = server_config();
  session->channel = channel;
  session->id = unique_id_next();
  session->listener = listener;
  if (!temp_file_path(session->temp_path, sizeof session->temp_path))
    return ERR_FILE_CREATE;
  SysSocket socket = chan_socket(channel);
  int rc = Sys_x_GetPeerAddr(socket, &session->peer);
  if (rc == 0) rc = Sys_x_GetLocalAddr(socket, &session->local);
  if (rc != 0) return rc;
  Sys_x_SockAddrToText(&session->peer, session->peer_ip);
  Sys_x_SockAddrToText(&session->local, session->local_ip);
  const SmtpDirectoryOps &directory = smtpd_directory();
  if (!session->domain[0] && directory.default_domain)
    (void)directory.default_domain(session->domain, sizeof session->domain);
  // The CRAM-MD5 challenge: unique within the process.
  sasl_stamp_new(session->domain, session->stamp, sizeof session->stamp);
  int size_kb = session->config->smtp.max_message_size;
  // Kilobytes to bytes: 16 becomes 16384, and any negative setting becomes -1. The cast comes
  // before the product, because 4194304 KB would overflow a 32-bit int.
  session->max_message_size = size_kb < 0 ? -1 : int64_t(size_kb) * 1024;
  session->tls_allowed = smtpd_listener_tls(listener);
  return 0;
}

// The session's one temporary file, emptied by each DATA, goes at its end:
// a file made and removed for every message costs the directory twice.
void smtpd_session_cleanup(SmtpSession *session) {
  // Runs first because it closes the file. It keeps the file of a queued message, which is why the
  // delete below is still needed.
  smtpd_reset_transaction(session);
  if (session->temp_path[0] && Sys_x_FileExists(session->temp_path))
    (void)Sys_x_DeleteFile(session->temp_path);
}

// The checks common to every command, once: the command limit, the
// table, the state, TLS and the login that SMTP_ENABLE_MUST_AUTH demands.
int smtpd_dispatch(SmtpSession *session, const char *line, Channel *channel) {
  const ServerConfig &config = *session->config;
  const Command *command = find_command(line);
  if (config.smtp.log_session)
    smtpd_log(session, LOG_MESSAGE, "%s",
              command && (command->flags & kSecret) ? masked(line).c_str() : line);
  // Counted before the table is asked, so unknown and refused commands use up the limit too. With
  // a limit of 3, the fourth command gets the limit reply and ends the session; a setting below 1
  // turns the limit off.
  session->command_count++;
  if (config.smtp.max_session_cmd_num >= 1 &&
      session->command_count > config.smtp.max_session_cmd_num) {
    (void)smtpd_reply(session, smtp_reply::kCommandLimit);
    return SMTPD_END;
  }
  if (!command) {
    session->error_count++;
    return reply_code(session, smtp_reply::kUnrecognized, -1);
  }
  if (!(command->states & (1u << session->state))) {
    // A command out of sequence costs the client its transaction: a second MAIL FROM in state Mail
    // drops the first sender and leaves the session in Helo or Authenticated. It does not raise
    // error_count.
    smtpd_reset_transaction(session);
    return reply_code(session,
                      command->flags & kSequence502 ? smtp_reply::kBadSequenceEhlo
                                                    : smtp_reply::kBadSequence,
                      ERR_SMTP_COMMAND_SEQUENCE);
  }
  if ((command->flags & kPlainOnly) && chan_is_tls(channel))
    return reply_code(session, smtp_reply::kTlsOn, -1);
  // The test is on the transaction's sender, not on the session's login flag, and a trusted
  // address is exempt. In the table DATA alone carries kMustAuth, so MAIL and RCPT are still
  // answered before the refusal ends the session.
  if ((command->flags & kMustAuth) && config.smtp.enable_must_auth && !session->trusted_ip &&
      !session->tx.sender_authenticated) {
    smtpd_log(session, LOG_MESSAGE, "user(ip:%s,sender:%s,rcpt:%s) want to send mail by no auth",
              session->peer_ip, session->tx.sender.c_str(), session->tx.first_rcpt);
    (void)smtpd_reply(session, smtp_reply::kMustAuth);
    return SMTPD_END;
  }
  return command->handler(session, line, channel);
}

void smtpd_session_run(SmtpSession *session, GuardedBlock *listener, Channel *channel) {
  session->channel = channel;
  if (smtpd_session_init(session, listener, channel) != 0) {
    // Written straight to the channel, since the session may be only half set up here; it is not
    // on the list yet.
    std::string text = "421 " + std::string(SMTPD_BANNER) +
                       " service not available, closing transmission channel";
    (void)chan_write_line(channel, text.c_str(), server_config()->smtp.std_timeout);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(session_list().mutex);
    // Listed only after the set-up succeeded, so other threads find its id, address and channel
    // filled in.
    session_list().sessions.push_back(session);
  }
  smtpd_log(session, LOG_MESSAGE, "SMTP client connection from [%s]", session->peer_ip);
  const ServerConfig &config = *session->config;
  // Must follow smtpd_session_init, which empties the session and fills in the peer address used
  // here.
  session->trusted_ip = config_smtp_noauth_ip(config, session->peer.addr);
  int rc;
  if (config.smtp.hello_message.empty()) {
    char date[128] = "";
    date_format_local(date, sizeof date, 0);
    rc = smtpd_replyf(session, smtp_reply::kGreeting, session->stamp, SMTPD_BANNER, date);
  } else {
    rc = smtpd_replyf(session, smtp_reply::kGreetingCustom, config.smtp.hello_message.c_str());
  }
  // Stands as the reason when the greeting fails and the loop is never entered.
  const char *why = "greeting not sent";
  // The whole command line, a dropped tail included, must come within the
  // line time-out (the read time-out when that is off), however slowly its
  // bytes drip in.
  int line_t = config.smtp.readcmd_timeout > 0 ? config.smtp.readcmd_timeout
                                               : config.smtp.std_timeout;
  // rc is the greeting's result and does not change inside, so once entered the loop ends through
  // its breaks.
  while (rc == 0) {
    if (smtpd_stopping(session)) {
      why = "the server stops";
      break;
    }
    char line[kCommandBuffer];
    int complete = 1;
    chan_set_read_deadline(channel, line_t, 0);
    bool read = chan_read_line(channel, line, sizeof line, config.smtp.std_timeout, nullptr,
                               &complete, 0) != nullptr;
    if (read && !complete) {
      // The tail is read and dropped through its line end, never run; the
      // client hears why and may go on. It counts as an unknown command.
      smtpd_log(session, LOG_ERROR, "command too long(max:1024)");
      // Each read overwrites the buffer, so the start of the long command is gone. The loop ends
      // at the line end or when a read fails.
      while (!complete && chan_read_line(channel, line, sizeof line, config.smtp.std_timeout,
                                         nullptr, &complete, 0)) {
      }
      // A connection lost within the tail counts as a failed read and gets no "line too long"
      // reply.
      read = complete;
      // Set back to 0 as the mark for the branch below; otherwise the last piece of the tail would
      // be dispatched as a command.
      complete = 0;
    }
    // Cleared before the command runs, so the line's deadline does not cut short what a handler
    // reads, such as a message body.
    chan_set_read_deadline(channel, 0, 0);
    if (!read) {
      why = smtpd_read_failed(session, "command line") ? "timed out" : "read failed";
      break;
    }
    int result;
    if (!complete) {
      session->error_count++;
      result = smtpd_reply(session, smtp_reply::kLineTooLong);
    } else if (has_bad_bytes(line)) {
      // The session ends here without a reply, and the line does not reach the dispatcher or its
      // log.
      why = "bad byte in command";
      break;
    } else {
      result = smtpd_dispatch(session, line, channel);
    }
    publish_view(session);
    if (result == SMTPD_END) {
      why = "command ended the session";
      break;
    }
    // With a limit of 5, the fifth error ends the session, after its own reply has gone out. Zero
    // or less turns the limit off.
    if (config.smtp.max_invaild_cmdnum > 0 &&
        session->error_count >= config.smtp.max_invaild_cmdnum) {
      smtpd_log(session, LOG_ERROR, "SMTP command error more than %d times [%s]",
                config.smtp.max_invaild_cmdnum, session->peer_ip);
      why = "too many unknown commands";
      break;
    }
    if (session->state == SMTP_STATE_EXIT) {
      why = "quit";
      break;
    }
  }
  smtpd_log(session, LOG_MESSAGE, "SMTP client exit [%s] (%s)", session->peer_ip, why);
}

// Takes ownership of the argument and frees it on every path. What was counted for the connection,
// the cac entry and ip_hold, must be given back on each way out.
void smtpd_session_job(void *argument) {
  std::unique_ptr<SmtpJob> job(static_cast<SmtpJob *>(argument));
  // An error left over from earlier work could otherwise be taken for a time-out by
  // smtpd_read_failed.
  err_clear();
  SysSockAddr peer{};
  char ip[SYS_ADDR_TEXT_SIZE] = "";
  if (Sys_x_GetPeerAddr(job->socket, &peer) == 0) Sys_x_SockAddrToText(&peer, ip);
  Channel *channel = chan_create(job->socket, kChannelBuffer);
  // Without a channel the socket has no owner yet, so it is closed directly.
  if (!channel) {
    Sys_x_CloseSocket(job->socket);
    if (job->cac_taken) cac_release(cac_smtp(), ip);
    netctl_release(netctl_smtp(), &job->ip_hold);
    return;
  }
  chan_set_peer(channel, ip);
  int timeout = server_config()->smtp.std_timeout;
  bool ready = true;
  // TLS starts before the greeting, except on a listener marked plain port 25, where the client
  // begins in clear text. If the handshake fails the session is not run, but the releases below
  // still happen.
  if (smtpd_listener_tls(job->listener) && !smtpd_listener_plain_port25(job->listener))
    ready = chan_start_tls(nullptr, channel, timeout, 1) == 0;
  auto session = std::make_unique<SmtpSession>();
  session->run = job->run;
  session->whitelisted = job->whitelisted;
  if (ready) smtpd_session_run(session.get(), job->listener, channel);
  if (job->cac_taken) cac_release(cac_smtp(), ip);
  // Off the list before the socket closes: the stop may shut down the
  // socket of any listed session, which must still be this one's.
  {
    std::lock_guard<std::mutex> lock(session_list().mutex);
    // Does nothing if the session was never listed, as after a failed handshake or set-up.
    session_list().sessions.remove(session.get());
  }
  chan_close(channel, 1);
  netctl_release(netctl_smtp(), &job->ip_hold);
  // config is null when the run never started, and then there is nothing to clean up.
  if (session->config) smtpd_session_cleanup(session.get());
}

// Shuts the sockets down without closing them: a blocked read returns, and each session's own
// thread closes its socket. The lock keeps the listed sessions alive meanwhile.
void smtpd_sessions_interrupt() {
  std::lock_guard<std::mutex> lock(session_list().mutex);
  for (SmtpSession *session : session_list().sessions)
    Sys_x_ShutdownSocket(chan_socket(session->channel));
}

// *count is the most lines wanted on entry and the number made on return; *total is the number of
// sessions. With 12 sessions, start 10 and *count 5, the text holds the 11th and 12th, *count
// becomes 2 and *total 12. A null count asks for no lines.
char *smtpd_session_list_text(int start, int *count, int *total) {
  int wanted = count ? *count : 0;
  int made = 0;
  int walked = 0;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(session_list().mutex);
    for (SmtpSession *session : session_list().sessions) {
      walked++;
      // Goes on walking after enough lines are made, so that the total is complete.
      if (walked <= start || made >= wanted) continue;
      char line[1400];
      Sys_x_Snprintf(line, sizeof line, "%llX\t%s\t%s\t%s\t%s\t%s\r\n",
                     static_cast<unsigned long long>(session->id), session->peer_ip,
                     session->view.helo, session->view.sender, session->view.rcpt,
                     kStateNames[session->view.state]);
      text += line;
      made++;
    }
  }
  if (count) *count = made;
  if (total) *total = walked;
  // Null stands for no lines as well as for a failed allocation; *count tells the two apart. A
  // text that is returned belongs to the caller.
  if (text.empty()) return nullptr;
  auto *out = static_cast<char *>(Sys_x_Alloc(text.size() + 1));
  if (out) memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
