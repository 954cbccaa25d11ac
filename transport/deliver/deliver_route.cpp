// Spam and virus routing of a message: the virus scan and the spam check
// that the filtering layer installs (DeliverOps), the virus notice that
// replaces an infected message, and the copies into the virus and spam
// boxes of the accounts AV_VIRUSBOX and AS_SPAMBOX name.
#include "transport/deliver/deliver.h"

#include "core/mail_preamble.h"
#include "core/mailbox.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/path.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/base64.h"
#include "foundation/text/str.h"
#include "transport/spool/msghdr.h"

#include <memory>
#include <string>

namespace {

struct SysFree {
  void operator()(char *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;
struct FileCloser {
  void operator()(BufFile *f) const { Sys_x_Close(f); }
};
using File = std::unique_ptr<BufFile, FileCloser>;
struct HeaderFree {
  void operator()(MsgHeader *h) const { msghdr_list_free(h); }
};
using Headers = std::unique_ptr<MsgHeader, HeaderFree>;
struct UserFree {
  void operator()(UserInfo *u) const { user_info_free(u); }
};
using User = std::unique_ptr<UserInfo, UserFree>;

// A copy of the header list (the message's own list stays as it is for the
// other recipients).
MsgHeader *copy_headers(const MsgHeader *list) {
  MsgHeader *head = nullptr, **tail = &head;
  for (const MsgHeader *h = list; h; h = h->next) {
    MsgHeader *node = msghdr_new(h->name, h->value);
    if (!node) {
      msghdr_list_free(head);
      return nullptr;
    }
    *tail = node;
    tail = &node->next;
  }
  return head;
}

// Base64 of text in lines of 76 characters, each ending in CRLF.
std::string base64_lines(const std::string &text) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += 57) {
    std::string piece = text.substr(at, 57);
    char line[80];
    if (base64_encode(piece.data(), piece.size(), line, sizeof line, nullptr) != 0) return "";
    out += line;
    out += "\r\n";
  }
  return out;
}

// The preamble with number and the whole of source, synced.
int write_preamble_and(uint32_t number, const char *path, const char *source) {
  File in(Sys_x_OpenRead(source));
  if (!in) return err_fail(ERR_FILE_OPEN, source);
  File out(Sys_x_OpenWrite(path, 0, 1));
  if (!out) return err_fail(ERR_FILE_CREATE, path);
  MessagePreamble pre;
  mail_preamble_format(&pre, number, nullptr);
  bool ok = Sys_x_Write(out.get(), &pre, MAIL_PREAMBLE_SIZE) == MAIL_PREAMBLE_SIZE;
  char buffer[16384];
  for (int n; ok && (n = Sys_x_Read(in.get(), buffer, sizeof buffer)) != 0;)
    ok = n > 0 && Sys_x_Write(out.get(), buffer, n) == n;
  if (ok) ok = Sys_x_Flush(out.get()) == 0;
  out.reset();
  if (!ok) {
    (void)Sys_x_DeleteFile(path);
    return err_fail(ERR_FILE_CREATE, path);
  }
  return 0;
}

// The copy for the box account (AV_VIRUSBOX / AS_SPAMBOX): "<home><box>/<name>"
// and the stored-message notice "<box>@<name>". An account that does not
// exist is skipped without a line.
void store_in_box(const std::string &account, const char *box, const char *output,
                  const SpoolMessage *m) {
  if (account.empty()) return;
  User user(user_lookup_by_address(account.c_str(), USER_LOOKUP_LOCAL));
  std::string home;
  if (!user || !user->has_account_file || user_home_path(user.get(), &home, true) != 0) return;
  std::string dir = home + box;
  if (!Sys_x_IsDir(dir.c_str()) && Sys_x_MakeDir(dir.c_str()) != 0) return;
  char base[SYS_MAX_PATH];
  path_base_name(m->path, base);
  char temp[SYS_MAX_PATH];
  if (Sys_x_TempFileName(temp, sizeof temp) != 0) return;
  std::string target = dir + "/" + base;
  // The box is no Maildir that a client reads by number: the copy takes
  // the account's next number as it is written.
  uint32_t number = mailbox_next_message_id(home.c_str(), 0);
  int rc = number ? write_preamble_and(number, temp, output)
                  : err_fail(ERR_FILE_OPEN, home.c_str());
  if (rc == 0) rc = Sys_x_MoveFile(temp, target.c_str());
  if (rc == 0) rc = Sys_x_SyncDir(dir.c_str());
  if (Sys_x_FileExists(temp)) (void)Sys_x_DeleteFile(temp);
  if (rc != 0) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0, "can't store mail(%s) in %s of %s: %s",
               m->name, box, account.c_str(), err_get_text());
    return;
  }
  mailstore_notify_add(user->username, user->domain, (std::string(box) + "@" + base).c_str());
}

// The message file from its first header line; null when it cannot be read.
BufFile *open_message(const SpoolMessage *m) {
  BufFile *file = Sys_x_OpenRead(m->path);
  if (file && m->header_offset > 0) Sys_x_SetOrigin(file, int32_t(m->header_offset));
  return file;
}

const char *current_rcpt(const SpoolMessage *m) {
  return m->current_rcpt >= 0 && m->current_rcpt < m->rcpt_count ? m->rcpts[m->current_rcpt]
                                                                   : "";
}

}  // namespace

int mailbox_write_preamble_copy(const UserInfo *user, const char *path, const char *source) {
  (void)user;
  // Number 0: mailbox_store_message numbers the file as it renames it in.
  return write_preamble_and(0, path, source) == 0 ? 0 : err_fail(ERR_FILE_CREATE, path);
}

int deliver_virus_notice(const SpoolMessage *m, const char *output, const std::string &names) {
  Headers list(copy_headers(m->headers));
  if (m->headers && !list) return 1;
  MsgHeader *raw = list.release();
  Text subject(spoolmsg_header_value(m, "Subject"));
  // An encoded word needs a blank before it to stay one.
  std::string old = subject ? subject.get() : "";
  std::string marked = "[virus]" + std::string(old.compare(0, 2, "=?") == 0 ? " " : "") + old;
  bool ok = msghdr_set(&raw, "Subject", marked.c_str(), 1) == 0 &&
            msghdr_set(&raw, "Content-Type", "text/plain;charset=\"UTF-8\"", 1) == 0 &&
            msghdr_set(&raw, "Content-Transfer-Encoding", "base64", 1) == 0 &&
            msghdr_set(&raw, "X-Virus-Flag", "YES", 1) == 0;
  list.reset(raw);
  if (!ok) return 1;
  File out(Sys_x_OpenWrite(output, 0, 1));
  if (!out) return 1;
  std::string body = "\r\n" + base64_lines("the mail infeted by virus:\r\n" + names);
  ok = msghdr_list_write(out.get(), list.get()) == 0 &&
       Sys_x_Write(out.get(), body.data(), int(body.size())) == int(body.size()) &&
       Sys_x_Flush(out.get()) == 0;
  out.reset();
  if (!ok) {
    (void)Sys_x_DeleteFile(output);
    return 1;
  }
  return 0;
}

int deliver_spam_virus_route(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *m,
                             const char *output, float *score, int virus, int spam) {
  (void)queue;
  (void)item;
  auto cfg = server_config();
  const DeliverOps &ops = deliver_ops();
  bool scan = virus && cfg->av.enable && ops.virus_scan;
  // Mail from the postmaster skips the spam check only: a sender is easily
  // forged, so it never skips the virus scan.
  const char *sender = m->sender_text ? m->sender_text : "";
  bool check = spam && cfg->as.enable && ops.spam_check &&
               str_compare_nocase(sender, cfg->general.postmaster.c_str()) != 0;
  if (!scan && !check) return 0;
  File file(open_message(m));
  if (!file) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0, "can't open mail(%s) for the virus and spam "
               "checks: %s", m->path, err_get_text());
    return 0;
  }
  int64_t size = Sys_x_FileSize(file.get());
  int route = 0;
  std::string names;
  // AV_MAX_SIZE 0 or below: no size limit.
  if (scan && (cfg->av.max_size <= 0 || cfg->av.max_size >= size) &&
      ops.virus_scan(file.get(), &names) == 1) {
    route = 1;
    if (deliver_virus_notice(m, output, names) != 0)
      log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0, "can't write the virus notice of mail(%s)",
                 m->name);
    if (cfg->general.log_msgdetail && m->xqz && m->xqz_field_count >= 7)
      deliver_log_detail(m, 7, current_rcpt(m), 0);
  } else if (check && (cfg->as.max_size < 0 || cfg->as.max_size >= size)) {
    char *description = nullptr;
    float value = 0;
    (void)Sys_x_Seek(file.get(), 0, 0);
    if (ops.spam_check(file.get(), output, &value, m, &description) == 1) route = 2;
    Sys_x_Free(description);
    if (score) *score = value;
    if (value > 0)
      log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 2107, "the mail(MSGID:%s) spam score is %f",
                 m->name, double(value));
    if (route == 2) {
      if (cfg->general.log_msgdetail && m->xqz && m->xqz_field_count >= 7)
        deliver_log_detail(m, 8, current_rcpt(m), 0);
      Text id(spoolmsg_header_value(m, "Message-ID")), from(spoolmsg_header_value(m, "From")),
          to(spoolmsg_header_value(m, "To")), subject(spoolmsg_header_value(m, "Subject"));
      log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 1107,
                 "the following mail is spam. Score:%f MESSAGEID:%s MsgId:%s From:%s To:%s "
                 "Subject:%s",
                 double(value), m->name, id ? id.get() : "", from ? from.get() : "",
                 to ? to.get() : "", subject ? subject.get() : "");
    }
  }
  file.reset();
  if (route == 1 && Sys_x_FileExists(output)) store_in_box(cfg->av.virusbox, "virusbox", output, m);
  if (route == 2 && score && *score >= cfg->as.spam_value && Sys_x_FileExists(output))
    store_in_box(cfg->as.spambox, "spambox", output, m);
  return route;
}
