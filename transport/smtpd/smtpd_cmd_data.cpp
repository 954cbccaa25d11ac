// DATA: the envelope into the session's temporary file, the message behind
// it line by line (unstuffed, size-checked), then submission into the spool.
//
// The data ends only at CR LF "." CR LF (RFC 5321 section 4.1.1.4): a line
// begins only after CR LF, so a "." after a bare LF or a bare CR, or one
// ended by a bare LF, is data, and a client cannot end the message early
// and smuggle commands in as a second transaction behind it. Pieces of lines
// longer than the read buffer are written as they come and never taken for
// the end. "250 OK" goes out only after the spool commit made the message
// durable.
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "core/netctl.h"
#include "core/netctl_counter.h"
#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/str.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/smtpd/smtpd_reply.h"

namespace {

constexpr int kDataBuffer = 2049;
// Bytes a second that the data must keep up after the first read time-out.
constexpr int kDataMinRate = 500;

int fail_reset(SmtpSession *session, const char *format, int code) {
  smtpd_reset_transaction(session);
  return smtpd_replyf(session, format, code) == 0 ? code : SMTPD_END;
}

// Writes the envelope (spool lines 1 to 4, the RCPT lines, "<<MAIL-DATA>>").
// 0, or the handler's result after the failure reply.
int write_envelope(SmtpSession *session) {
  session->tx.temp_file = Sys_x_OpenWrite(session->temp_path, 0, 1);
  session->temp_queued = false;
  if (!session->tx.temp_file) {
    smtpd_log(session, LOG_ERROR, "Can't create mail temp file %s[%d]", session->temp_path,
              ERR_FILE_CREATE);
    return fail_reset(session, smtp_reply::kTempCreate, ERR_FILE_CREATE);
  }
  BufFile *file = session->tx.temp_file;
  if (smtpd_write_spool_header(session) < 0)
    return fail_reset(session, smtp_reply::kEnvelope455, ERR_FILE_WRITE);
  if (Sys_x_WriteLine(file, session->domain) < 0)
    return fail_reset(session, smtp_reply::kEnvelope456, ERR_FILE_WRITE);
  session->tx.message_uid = unique_id_next();
  if (session->tx.message_uid == 0) return fail_reset(session, smtp_reply::kEnvelope457, ERR_MEMORY);
  Sys_x_Snprintf(session->tx.local_id, sizeof session->tx.local_id, "S%llX",
                 static_cast<unsigned long long>(session->tx.message_uid));
  if (Sys_x_WriteLine(file, session->tx.local_id) < 0)
    return fail_reset(session, smtp_reply::kEnvelope458, ERR_FILE_WRITE);
  if (Sys_x_WriteLine(file, session->tx.mail_line.c_str()) < 0)
    return fail_reset(session, smtp_reply::kEnvelope459, ERR_FILE_WRITE);
  std::string rcpts = session->tx.rcpt_lines.empty() ? "RCPT TO:<nobody@root>\r\n"
                                                  : session->tx.rcpt_lines;
  if (Sys_x_Write(file, rcpts.data(), int(rcpts.size())) < 0)
    return fail_reset(session, smtp_reply::kEnvelope01, ERR_FILE_WRITE);
  if (Sys_x_WriteLine(file, "<<MAIL-DATA>>") < 0)
    return fail_reset(session, smtp_reply::kEnvelope02, ERR_FILE_WRITE);
  session->tx.data_offset = Sys_x_Tell(file);
  return 0;
}

// True when the n bytes of piece begin the field name (any case) followed
// by its colon, blanks allowed before it.
bool names_field(const char *piece, int n, const char *name) {
  int length = int(std::strlen(name));
  if (n <= length || str_ncompare_nocase(piece, name, size_t(length)) != 0) return false;
  int i = length;
  while (i < n && (piece[i] == ' ' || piece[i] == '\t')) i++;
  return i < n && piece[i] == ':';
}

// The marks that only this server writes: "X-QZ-Filter" on mail a filter
// action wrote, "X-QZ-CommitType" on its own reports and alerts. Delivery
// spares such mail the filters and the quota, so the marks never come in
// from outside, not even from a trusted client whose other X-QZ fields
// are kept.
bool server_mark(const char *piece, int n) {
  return names_field(piece, n, "X-QZ-Filter") || names_field(piece, n, "X-QZ-CommitType");
}

// The reader's position in the message.
struct DataState {
  SmtpDataScan scan;        // where the end mark may come
  // The next piece begins a line of the stored message: after any LF, as
  // the spool file ends a bare LF's line with CR LF. Header fields and
  // dot-unstuffing follow these lines, so a field after a bare LF is still
  // a field of the stored header (an outside "X-QZ" goes either way).
  bool line_start = true;
  bool in_header = true;    // still in the header section
  bool dropping = false;    // inside an X-QZ field from outside
  bool drop_qz = true;
  int write_error = 0;
  int64_t size = 0;
};

// One piece as read (through its LF, or a part of a long line). Writes what
// belongs to the message.
void take_piece(SmtpSession *session, DataState *state, const char *piece, int n) {
  bool complete = n > 0 && piece[n - 1] == '\n';
  bool begins = state->line_start;
  state->line_start = complete;
  const char *text = piece;
  int length = n;
  if (begins) {
    bool empty_line = (n == 1 && piece[0] == '\n') || (n == 2 && piece[0] == '\r');
    if (state->in_header) {
      if (empty_line) {
        state->in_header = false;
        state->dropping = false;
      } else if (state->dropping && (piece[0] == ' ' || piece[0] == '\t')) {
        // continuation of a dropped field
      } else {
        // piece holds n bytes: the prefix is compared only when it fits.
        state->dropping = (state->drop_qz && n >= 4 && str_starts_with_nocase(piece, "X-QZ")) ||
                          server_mark(piece, n);
      }
    }
    // Dot-unstuffing: a leading "." before further characters goes.
    if (piece[0] == '.' && n > 1 && !(n == 2 && piece[1] == '\n') &&
        !(n == 3 && piece[1] == '\r' && piece[2] == '\n')) {
      text++;
      length--;
    }
  }
  if (state->in_header && state->dropping) return;
  if (state->write_error) return;
  std::string normal;
  if (complete && (length < 2 || text[length - 2] != '\r')) {
    // A bare LF ends the line; the spool file holds CR LF line ends.
    normal.assign(text, size_t(length - 1));
    normal += "\r\n";
    text = normal.data();
    length = int(normal.size());
  }
  if (Sys_x_Write(session->tx.temp_file, text, length) != length) state->write_error = ERR_FILE_WRITE;
}

// The end-of-DATA checks on the received file, before it is queued. 0, or
// the handler's result after the refusal.
int check_message(SmtpSession *session, int64_t size) {
  SmtpPolicyInfo info = smtpd_policy_info(session, "DATA");
  std::vector<const char *> rcpts;
  for (const std::string &address : session->tx.rcpts) rcpts.push_back(address.c_str());
  rcpts.push_back(nullptr);
  info.rcpts = rcpts.data();
  info.message_path = session->temp_path;
  info.message_offset = session->tx.data_offset;
  info.message_size = size;
  return smtpd_policy_run(session, smtpd_policy().data_end, info, true);
}

}  // namespace

bool smtpd_data_scan_piece(SmtpDataScan *scan, const char *piece, int n) {
  if (n <= 0) return false;
  if (scan->line_start && n == 3 && memcmp(piece, ".\r\n", 3) == 0) return true;
  // A line begins only after CR LF; the CR may have ended the piece before
  // when a long line was cut right between CR and LF.
  bool lf = piece[n - 1] == '\n';
  bool cr_before = n >= 2 ? piece[n - 2] == '\r' : scan->last_cr;
  scan->line_start = lf && cr_before;
  scan->last_cr = piece[n - 1] == '\r';
  return false;
}

// DATA
int smtpd_cmd_data(SmtpSession *session, const char *, Channel *channel) {
  const ServerConfig &config = *session->config;
  int rc = smtpd_policy_run(session, smtpd_policy().data, smtpd_policy_info(session, "DATA"), true);
  if (rc != 0) return rc;
  if (config.smtp.enable_antifakesender && session->tx.rcpt_count == 1 && session->tx.self_addressed) {
    smtpd_log(session, LOG_MESSAGE, "mail(from:%s@%s) is fake", session->tx.sender_user,
              session->client_domain);
    (void)smtpd_reply(session, smtp_reply::kFake);
    return SMTPD_END;
  }
  rc = write_envelope(session);
  if (rc != 0) return rc;
  // The spool file is made before "354", not after the client's "." (its
  // creation is the slowest step of intake when the journal is busy); a
  // failure here is met again, and answered, by the submission.
  const SmtpSpoolOps &spool = smtpd_spool();
  if (spool.create)
    session->tx.spool_item = spool.create(session->tx.spool_path, sizeof session->tx.spool_path);
  if (smtpd_reply(session, smtp_reply::kStartInput) != 0) return SMTPD_END;

  bool sender_auth = session->tx.sender_authenticated;
  std::string qz = std::string("X-QZ: ") + session->peer_ip + ";" + session->helo_name + ";" +
                   session->local_ip + ";" + session->domain + ";" + session->tx.sender + ";" +
                   session->tx.last_rcpt + ";" + (sender_auth ? "auth\r\n" : "remote\r\n");
  if (!session->tx.orgsender.empty()) qz += "X-QZ-OrgSender: " + session->tx.orgsender + "\r\n";
  DataState state;
  state.drop_qz = !session->trusted_ip;
  if (Sys_x_Write(session->tx.temp_file, qz.data(), int(qz.size())) != int(qz.size()))
    state.write_error = ERR_FILE_WRITE;

  // The data as a whole must keep a minimum rate once the first read
  // time-out is used up, so a client dripping bytes cannot hold a worker.
  chan_set_read_deadline(channel, config.smtp.std_timeout, kDataMinRate);
  char piece[kDataBuffer];
  for (;;) {
    int n = chan_read_line_raw(channel, piece, sizeof piece, config.smtp.std_timeout);
    if (n <= 0) {
      smtpd_log(session, LOG_ERROR, "can't read line(%d) data from client", n);
      (void)smtpd_read_failed(session, "DATA");
      chan_set_read_deadline(channel, 0, 0);
      smtpd_reset_transaction(session);
      return SMTPD_END;
    }
    if (smtpd_data_scan_piece(&state.scan, piece, n)) break;
    state.size += n;
    if (session->max_message_size >= 1 && state.size > session->max_message_size) {
      (void)smtpd_reply(session, smtp_reply::kDataTooBig);
      smtpd_log(session, LOG_MESSAGE, "Message exceeds fixed maximum message size");
      smtpd_reset_transaction(session);
      return SMTPD_END;
    }
    if (session->tx.has_account && session->tx.account.max_send_size >= 1 &&
        state.size > session->tx.account.max_send_size) {
      (void)smtpd_reply(session, smtp_reply::kDataTooBigUser);
      smtpd_log(session, LOG_MESSAGE, "Message(size:%lld) exceeds user(%s@%s) fixed maximum message size",
                static_cast<long long>(state.size), session->tx.account.user,
                session->tx.account.domain);
      smtpd_reset_transaction(session);
      return SMTPD_END;
    }
    if (smtpd_stopping(session)) {
      smtpd_reset_transaction(session);
      return SMTPD_END;
    }
    take_piece(session, &state, piece, n);
  }
  chan_set_read_deadline(channel, 0, 0);
  if (Sys_x_Close(session->tx.temp_file) != 0 && !state.write_error) state.write_error = ERR_FILE_WRITE;
  session->tx.temp_file = nullptr;

  const int *same = config.smtp_send_same_control_n;
  if (same[0] >= 1 && session->tx.has_account) {
    std::string key = std::string(session->tx.account.user) + "@" + session->tx.account.domain;
    if (ncf_counter_hit_samesize(same_mail_counter(), state.size, key.c_str(), same[0], same[1],
                                 same[2], nullptr) != 0) {
      (void)smtpd_reply(session, smtp_reply::kSameMail);
      smtpd_log(session, LOG_MESSAGE, "user(%s) forbid to send same mail continuously",
                key.c_str());
      smtpd_reset_transaction(session);
      return SMTPD_END;
    }
  }
  if (state.write_error) {
    smtpd_reset_transaction(session);
    return smtpd_reply(session, smtp_reply::kWriteFailed) == 0 ? state.write_error : SMTPD_END;
  }
  if (session->tx.has_account && smtpd_custom_process(session) == 1) {
    smtpd_reset_transaction(session);
    return smtpd_reply(session, smtp_reply::kCustomRejected) == 0 ? -1 : SMTPD_END;
  }
  rc = check_message(session, state.size);
  if (rc != 0) return rc;
  if (config.smtp.disable_rset_resend && state.size == session->last_size) {
    rc = smtpd_replyf(session, smtp_reply::kOkId, session->tx.local_id);
    smtpd_log(session, LOG_MESSAGE, "REST send same mail is ignored");
    smtpd_reset_transaction(session);
    return rc;
  }
  void *item = session->tx.spool_item;
  session->tx.spool_item = nullptr;
  rc = smtpd_submit_packed_file_into(session->temp_path, session->tx.has_account ? 3 : 2, item,
                                     session->tx.spool_path);
  if (rc != 0) {
    smtpd_log(session, LOG_ERROR, "Requested action aborted local error in processing 03(errcode:%d)", rc);
    smtpd_reset_transaction(session);
    return smtpd_replyf(session, smtp_reply::kSubmitFailed, rc) == 0 ? rc : SMTPD_END;
  }
  session->temp_queued = true;
  smtpd_log_transaction(session, session->tx.last_rcpt.c_str(), "recv mail OK", state.size,
                        session->tx.sender.c_str());
  session->last_size = state.size;
  rc = smtpd_replyf(session, smtp_reply::kOkId, session->tx.local_id);
  if (config.general.log_msgdetail) {
    std::string from = session->tx.sender, to = session->tx.last_rcpt;
    for (char &c : from) c = char(tolower(static_cast<unsigned char>(c)));
    for (char &c : to) c = char(tolower(static_cast<unsigned char>(c)));
    std::string fu = from.substr(0, from.find('@'));
    std::string fd = from.find('@') == std::string::npos ? "" : from.substr(from.find('@') + 1);
    std::string tu = to.substr(0, to.find('@'));
    std::string td = to.find('@') == std::string::npos ? "" : to.substr(to.find('@') + 1);
    log_message_detail(nullptr, 5, session->tx.local_id, from.c_str(), to.c_str(), fu.c_str(),
                       fd.c_str(), tu.c_str(), td.c_str(), session->peer_ip, session->local_ip,
                       int(state.size), "smtp", 0);
  }
  // Only a logged-in sender gets a copy in its "send" folder.
  const SmtpDirectoryOps &directory = smtpd_directory();
  if (session->tx.sender_authenticated && session->tx.has_account && session->tx.account.save_sent &&
      directory.save_sent &&
      directory.save_sent(&session->tx.account, session->temp_path, session->tx.data_offset) != 0)
    smtpd_log(session, LOG_ERROR, "can't save the sent mail of %s@%s", session->tx.account.user,
              session->tx.account.domain);
  smtpd_reset_transaction(session);
  return rc;
}
