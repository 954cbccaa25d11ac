// The remote mail-store client (mailstore.h).
#include "transport/mailstore/mailstore.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/str.h"
#include "transport/smtp/smtp_reply.h"

namespace {

constexpr int kReplyWait = 60;
constexpr int kLineWait = 30;
constexpr int kDefaultPort = 8890;

void log_line(int level, int code, const char *format, const char *host, int port,
              const char *a = "", const char *b = "") {
  log_module(LOG_MOD_SENDMAIL, 0, level, code, format, host, port, a, b);
}

// An open connection to the store, closed with its socket when it goes.
struct Link {
  Channel *channel = nullptr;
  ~Link() {
    if (channel) chan_close(channel, 1);
  }
};

// Opens the connection; 0, or which of the first three steps failed (1 bad
// address, 2 no connection, 3 no channel).
int open_link(Link *link, const char *host, int port, int failure_code) {
  SysSockAddr peer{};
  if (!host || Sys_x_MakeSockAddrText(&peer, host, port) != 0 || peer.family != SYS_AF_INET) {
    err_clear();
    return 1;
  }
  SysSocket s = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  int timeout = server_config()->sendmail.timeout > 0 ? server_config()->sendmail.timeout : 60;
  int rc = s == SYS_INVALID_SOCKET ? -1 : Sys_x_ConnectTimeout(s, &peer, timeout);
  if (rc != 0) {
    if (s != SYS_INVALID_SOCKET) Sys_x_CloseSocket(s);
    err_clear();
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, failure_code,
               "fail to connect remote mailstore server(%s:%d), return code(%d)", host, port, rc);
    return 2;
  }
  link->channel = chan_create(s, 4096);
  if (!link->channel) {
    Sys_x_CloseSocket(s);
    err_set(ERR_MEMORY, "mailstore channel");
    return 3;
  }
  chan_set_peer(link->channel, host);
  return 0;
}

// Sends one command and wants a 2xx reply; false after recording and
// logging the refusal.
bool command(Link &link, const std::string &line, const char *info, const char *log_format,
             int log_code, const char *host, int port) {
  char reply[2048];
  int code = smtp_command(link.channel, line.c_str(), reply, sizeof reply, kReplyWait);
  if (smtp_code_in_class(code, 200)) return true;
  err_clear();
  err_set(ERR_BAD_SERVER_RESPONSE, info);
  log_line(LOG_LOWLEVEL, log_code, log_format, host, port);
  return false;
}

// Reads data lines up to a lone "."; each line without its leading stuffed
// dot goes to take. False when the connection ended first.
template <typename Take>
bool read_data(Link &link, Take take) {
  char buffer[2048];
  for (;;) {
    int length = 0;
    if (!chan_read_line(link.channel, buffer, sizeof buffer, kLineWait, &length, nullptr, 0)) {
      err_clear();
      return false;
    }
    if (std::strcmp(buffer, ".") == 0) return true;
    take(buffer[0] == '.' ? buffer + 1 : buffer);
  }
}

const char *box_or_new(const char *mbtype) { return mbtype && *mbtype ? mbtype : "new"; }

std::string account_of(const UserInfo *user) {
  char *text = user_address_dup(user);
  std::string account = text ? text : "";
  Sys_x_Free(text);
  return account;
}

}  // namespace

MailStoreAddress mailstore_server_for_account(const UserInfo *) {
  const char *env = std::getenv("CORVANE_MAILSTORE_PORT");
  int port = env && *env ? std::atoi(env) : kDefaultPort;
  return {"127.0.0.1", port > 0 && port < 65536 ? port : kDefaultPort};
}

char **mailstore_get_mail_list(const char *host, int port, const char *account,
                               const char *mbtype) {
  Link link;
  if (open_link(&link, host, port, 19020) != 0) return nullptr;
  const char *info = "mailstore getmaillist command(getmaillist) 1";
  const char *fail = "mailstore getmaillist command(getmaillist) to(%s:%d) fail";
  if (!command(link, "getmaillist", info, fail, 19021, host, port) ||
      !command(link, std::string("getmaillist:") + account + ":" + box_or_new(mbtype), info, fail,
               19002, host, port))
    return nullptr;
  long wanted = -1;
  std::vector<std::string> entries;
  (void)read_data(link, [&](const char *line) {
    if (wanted < 0) {
      wanted = std::strtol(line, nullptr, 10);
    } else if (long(entries.size()) < wanted) {
      entries.push_back(line);
    }
  });
  if (wanted <= 0 || entries.empty()) return nullptr;
  auto **list = static_cast<char **>(Sys_x_Alloc(sizeof(char *) * (entries.size() + 1)));
  if (!list) return nullptr;
  size_t n = 0;
  for (const std::string &e : entries)
    if (char *copy = str_dup(e.c_str())) list[n++] = copy;
  list[n] = nullptr;
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 19009,
             "mailstore getmaillist command(end of getmaillist) to(%s:%d useraccount:%s "
             "mbtype:%s) successfully",
             host, port, account, box_or_new(mbtype));
  return list;
}

int mailstore_delete_mail(const char *host, int port, const char *account, const char *msgid) {
  Link link;
  if (int rc = open_link(&link, host, port, 19020)) return -rc;
  const char *info = "mailstore delmail command(delmail) 1";
  const char *fail = "mailstore delmail command(delmail) to(%s:%d) fail";
  if (!command(link, "delmail", info, fail, 19021, host, port)) return -4;
  if (!command(link, std::string("delmail:") + account + ":" + msgid, info, fail, 19002, host, port))
    return -5;
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 19009,
             "mailstore delmail command(end of delmail) to(%s:%d useraccount:%s msgid:%s) "
             "successfully",
             host, port, account, msgid);
  return 0;
}

int mailstore_fetch_mail(const char *host, int port, const char *account, const char *msgid,
                         const char *path) {
  Link link;
  if (int rc = open_link(&link, host, port, 19020)) return -(rc + 1);
  if (!command(link, "getmail", "mailstore send command(getmail) 1",
               "mailstore send command(getmail) to(%s:%d) fail", 19021, host, port))
    return -5;
  if (!command(link, std::string("get:") + account + ":" + msgid, "mailstore send command(get) 1",
               "mailstore send command(get) to(%s:%d) fail", 19002, host, port))
    return -6;
  BufFile *out = Sys_x_OpenWrite(path, 0, 1);
  if (!out) {
    err_clear();
    log_module(LOG_MOD_SENDMAIL, 0, LOG_LOWLEVEL, 19002,
               "mailstore getmail fail to open mailfile(%s:%s)", account, path);
    return -7;
  }
  bool whole = read_data(link, [&](const char *line) { (void)Sys_x_WriteLine(out, line); });
  bool written = Sys_x_FlushWriteBuffer(out) != 0;
  Sys_x_Close(out);
  if (!whole || !written) {
    // A message cut short would be served as if it were whole.
    (void)Sys_x_DeleteFile(path);
    err_clear();
    err_set(ERR_BAD_SERVER_RESPONSE, "mailstore getmail reply ended early");
    return -8;
  }
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 19009,
             "mailstore getmail command(end of getmail) to(%s:%d useraccount:%s msgid:%s) "
             "successfully",
             host, port, account, msgid);
  return 0;
}

int mailstore_add_mail(const char *host, int port, const char *account, const char *mbtype,
                       const char *path, int64_t offset) {
  Link link;
  if (int rc = open_link(&link, host, port, 19000)) return -(rc + 1);
  if (!command(link, "addmail", "mailstore send command(addmail) 1",
               "mailstore send command(addmail) to(%s:%d) fail", 19001, host, port))
    return -5;
  if (!command(link, std::string("to:") + account, "mailstore send command(to) 1",
               "mailstore send command(to) to(%s:%d) fail", 19003, host, port))
    return -7;
  if (!command(link, std::string("mbtype:") + box_or_new(mbtype), "mailstore send command(mbtype) 1",
               "mailstore send command(mbtype) to(%s:%d) fail", 19004, host, port))
    return -8;
  if (!command(link, "data", "mailstore send command(data) 1",
               "mailstore send command(data) to(%s:%d) fail", 19005, host, port))
    return -9;
  int ends_with_crlf = 1;
  int rc = chan_send_file_dotstuffed(link.channel, path, offset, -1, 20, nullptr, nullptr,
                                     &ends_with_crlf, 1, 0);
  if (rc == ERR_CREATE_FILE_MAPPING || rc == ERR_MAP_VIEW || rc == ERR_MMAP) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_LOWLEVEL, 20078,
               "mmap error,send file with text mode(errcode:%d)", rc);
    err_clear();
    rc = chan_file_send_dotstuffed(path, link.channel, offset, 20, nullptr, nullptr, 0,
                                   &ends_with_crlf);
  }
  if (rc != 0) {
    err_clear();
    err_set(ERR_BAD_SERVER_RESPONSE, "mailstore send command(sendfile) 1");
    log_line(LOG_LOWLEVEL, 19006, "mailstore send command(sendfile) to(%s:%d) fail", host, port);
    return -10;
  }
  // The end line must stand on a line of its own.
  if (!ends_with_crlf && chan_write(link.channel, "\r\n", 2, 20) != 2) return -10;
  if (!command(link, ".", "mailstore send command(end of sendfile) 1",
               "mailstore send command(data) to(%s:%d) fail", 19007, host, port))
    return -9;
  log_line(LOG_MESSAGE, 19009, "mailstore send command(end of sendfile) to(%s:%d) successfully",
           host, port);
  return 0;
}

char **mailstore_list_for_account(const UserInfo *user, const char *mbtype) {
  if (!user) return nullptr;
  MailStoreAddress a = mailstore_server_for_account(user);
  return mailstore_get_mail_list(a.host, a.port, account_of(user).c_str(), mbtype);
}

int mailstore_delete_for_account(const UserInfo *user, const char *msgid) {
  if (!user || !msgid) return 0;
  MailStoreAddress a = mailstore_server_for_account(user);
  return mailstore_delete_mail(a.host, a.port, account_of(user).c_str(), msgid);
}

int mailstore_fetch_for_account(const UserInfo *user, const char *msgid, const char *path) {
  if (!user || !msgid || !path) return 0;
  MailStoreAddress a = mailstore_server_for_account(user);
  return mailstore_fetch_mail(a.host, a.port, account_of(user).c_str(), msgid, path);
}

int mailstore_add_for_account(const UserInfo *user, const char *mbtype, const char *path,
                              int64_t offset) {
  if (!user || !path) return 0;
  MailStoreAddress a = mailstore_server_for_account(user);
  return mailstore_add_mail(a.host, a.port, account_of(user).c_str(), mbtype, path, offset);
}

char **mailstore_list_inbox(const UserInfo *user) { return mailstore_list_for_account(user, nullptr); }

int mailstore_add_by_name(const char *user, const char *domain, const char *mbtype,
                          const char *path, int64_t offset) {
  if (!user || !domain || !path) return 0;
  MailStoreAddress a = mailstore_server_for_account(nullptr);
  std::string account = std::string(user) + "@" + domain;
  return mailstore_add_mail(a.host, a.port, account.c_str(), mbtype, path, offset);
}
