// Sending one message over an open channel (MAIL, RCPT, DATA, the
// dot-stuffed body without the internal X-QZ header fields, "."), QUIT, and
// one complete attempt with its entry in the channel list.
#include "transport/smtp/smtp_client_private.h"

#include "core/domain.h"
#include "core/netctl.h"
#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// An address goes between "<" and ">" on a command line: no controls (a
// CR or LF would start a command of its own), no brackets.
bool command_safe(const char *address) {
  for (const char *p = address; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '<' || c == '>') return false;
  }
  return true;
}

int stored(SmtpReply *reply, int code, const char *buffer, int error) {
  smtp_reply_set(reply, code, buffer);
  err_set(error, buffer);
  return error;
}

int transfer_timeout(const SmtpClient *client) {
  int t = server_config()->smtp.std_timeout;
  return std::max(t > 0 ? t : 30, client->timeout);
}

// The body from the data offset: mapped in socket-sized chunks, or line by
// line when the file cannot be mapped. *crlf tells whether it ended in CRLF.
int send_body(SmtpClient *client, const SmtpMessageFile *file, int *crlf) {
  int t = transfer_timeout(client);
  smtp_log_client("<send mail file>");
  int rc = chan_send_file_dotstuffed(client->channel, file->path, file->data_offset, -1, t,
                                     nullptr, nullptr, crlf, 1, 1);
  if (rc == ERR_CREATE_FILE_MAPPING || rc == ERR_MAP_VIEW || rc == ERR_MMAP) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 1150,
               "mmap error,send file with text mode(errcode:%d)", rc);
    rc = chan_file_send_dotstuffed(file->path, client->channel, file->data_offset, t, nullptr,
                                   nullptr, 1, crlf);
  }
  if (rc != 0) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 1151, "socket error(%d)", rc);
    return rc == ERR_FILE_OPEN ? rc : SMTP_CHANNEL_FAILED;
  }
  return 0;
}

int64_t data_size(const SmtpMessageFile *file) {
  FileStat info{};
  if (Sys_x_Stat(file->path, &info) != 0) return 0;
  return info.full_size > file->data_offset ? info.full_size - file->data_offset : 0;
}

// MAIL FROM. Toward a gateway with its own sender the message's sender
// rides along as orgsender=; a server that refuses the parameter (5xx) is
// asked once more without it.
int mail_from(SmtpClient *client, const char *sender, const SmtpGateway *gateway,
              SmtpReply *reply) {
  char buffer[SMTP_CLIENT_REPLY_SIZE];
  bool orgsender = gateway && gateway->sender && *gateway->sender;
  std::string plain = std::string("MAIL FROM:<") + (orgsender ? gateway->sender : sender) + ">";
  std::string line = orgsender ? plain + " orgsender=" + sender : plain;
  int code = smtp_client_command(client, line.c_str(), buffer, sizeof buffer);
  if (orgsender && code >= 500 && code <= 599)
    code = smtp_client_command(client, plain.c_str(), buffer, sizeof buffer);
  if (code < 0) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 1152, "can't get server response");
    return SMTP_CHANNEL_FAILED;
  }
  if (!smtp_code_in_class(code, 200))
    return stored(reply, code, buffer, ERR_REMOTE_MAIL_FROM_DENIED);
  return 0;
}

}  // namespace

int smtp_client_send_message(SmtpClient *client, const char *sender, const char *rcpt,
                             const SmtpMessageFile *file, SmtpReply *reply,
                             const SmtpGateway *gateway) {
  if (!client || !file || !file->path || !rcpt) {
    err_set(ERR_BAD_ADDRESS);
    return ERR_BAD_ADDRESS;
  }
  if (!sender) sender = "";
  const char *gw_sender = gateway && gateway->sender ? gateway->sender : "";
  if (!command_safe(sender) || !command_safe(rcpt) || !command_safe(gw_sender) || !*rcpt) {
    err_set(ERR_BAD_ADDRESS, "address not fit for a command line");
    return ERR_BAD_ADDRESS;
  }
  if (client->size_limit > 0 && data_size(file) >= client->size_limit)
    return stored(reply, SMTP_CODE_LOCAL_TOO_BIG, "message larger than the remote SIZE limit",
                  ERR_REMOTE_MESSAGE_TOO_BIG);
  int rc = mail_from(client, sender, gateway, reply);
  if (rc != 0) return rc;
  char buffer[SMTP_CLIENT_REPLY_SIZE];
  std::string line = std::string("RCPT TO:<") + rcpt + ">";
  int code = smtp_client_command(client, line.c_str(), buffer, sizeof buffer);
  if (code < 0) return SMTP_CHANNEL_FAILED;
  if (!smtp_code_in_class(code, 200)) return stored(reply, code, buffer, ERR_REMOTE_RCPT_TO_DENIED);
  code = smtp_client_command(client, "DATA", buffer, sizeof buffer);
  if (code < 0) return SMTP_CHANNEL_FAILED;
  if (!smtp_code_in_class(code, 300)) return stored(reply, code, buffer, ERR_REMOTE_DATA_DENIED);
  int crlf = 0;
  rc = send_body(client, file, &crlf);
  if (rc != 0) return SMTP_CHANNEL_FAILED;
  // The end mark must stand on a line of its own.
  if (!crlf && chan_write(client->channel, "\r\n", 2, client->timeout) != 2)
    return SMTP_CHANNEL_FAILED;
  smtp_log_client(".");
  if (chan_write_line(client->channel, ".", client->timeout) <= 0) return SMTP_CHANNEL_FAILED;
  code = smtp_read_reply(client->channel, buffer, sizeof buffer, transfer_timeout(client));
  if (code < 0) return SMTP_CHANNEL_FAILED;
  smtp_log_server(buffer);
  if (!smtp_code_in_class(code, 200)) return stored(reply, code, buffer, ERR_BAD_SERVER_RESPONSE);
  smtp_reply_set(reply, code, buffer);
  return 0;
}

int smtp_client_quit(SmtpClient *client, int skip, SmtpReply *reply) {
  if (!client) return 0;
  int rc = 0;
  if (!skip) {
    char buffer[SMTP_CLIENT_REPLY_SIZE];
    int code = smtp_client_command(client, "QUIT", buffer, sizeof buffer);
    if (!smtp_code_in_class(code, 200)) {
      if (reply && code >= 0) smtp_reply_set(reply, code, buffer);
      err_set(ERR_BAD_SERVER_RESPONSE, "QUIT");
      rc = ERR_BAD_SERVER_RESPONSE;
    }
  }
  (void)chan_close(client->channel, 1);
  Sys_x_Free(client);
  return rc;
}

int smtp_deliver_message(const char *target, const char *helo, const char *sender,
                         const char *rcpt, const SmtpMessageFile *file, SmtpReply *reply,
                         const SmtpGateway *gateway, int use_starttls) {
  auto cfg = server_config();
  std::string bind = cfg->sendmail.bind_ip;
  const char *at = sender ? std::strchr(sender, '@') : nullptr;
  if (at) {
    std::shared_ptr<const DomainRecord> domain = domain_table_hold(domain_table(), at + 1);
    if (domain && !domain->bind_ip.empty()) bind = domain->bind_ip;
  }
  NetctlHold hold;
  char address[1024];
  SmtpClient *client = smtp_open_channel(target, helo, address, sizeof address,
                                         cfg->sendmail.timeout, reply, gateway, use_starttls,
                                         bind.c_str(), &hold);
  if (!client) {
    int rc = err_get();
    netctl_release(netctl_sendmail(), &hold);
    return rc < 0 ? rc : ERR_BAD_SERVER_RESPONSE;
  }
  uint64_t entry = smtp_channel_list_add(target, helo, sender, rcpt);
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1153, "success to create channel to %s", target);
  int rc = smtp_client_send_message(client, sender, rcpt, file, reply, gateway);
  // The outcome is the message's: a QUIT answered oddly after an accepted
  // message must not make it look undelivered (and sent twice).
  (void)smtp_client_quit(client, rc == SMTP_CHANNEL_FAILED, nullptr);
  smtp_channel_list_remove(entry);
  netctl_release(netctl_sendmail(), &hold);
  return rc;
}
