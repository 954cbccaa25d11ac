// Mail written by filter actions: forwarded copies and automatic replies
// through the spool queue, monitoring copies into spool/message.
//
// Queued mail goes the way of every writer: a new item's file is written,
// then committed (synced and renamed into mess). A monitoring copy is
// written and synced under a temporary name and renamed into
// spool/message (whose directory is then synced), so the outside reader
// never sees half a file.
#include "filtering/rules/filter_private.h"

#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/mime_codec.h"
#include "foundation/text/date.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"

#include <cinttypes>
#include <cstring>

namespace {

std::string local_id() {
  uint64_t number = 0;
  unique_id_new(&number);
  char text[32];
  std::snprintf(text, sizeof text, "L%" PRIX64, number);
  return text;
}

std::string now_text() {
  char date[128] = "";
  (void)date_format_local(date, sizeof date, 0);
  return date;
}

// Lines 1 to 3 of a spool file written for domain by agent.
std::string head_lines(const std::string &domain, const char *agent) {
  return domain + ";127.0.0.1;" + domain + ";127.0.0.1;" + now_text() + ";" + agent + "\r\n" +
         domain + "\r\n" + local_id() + "\r\n";
}

// Writes head and, when given, the message's content behind it to path,
// synced. 0 or the code.
int write_file(const char *path, const std::string &head, const SpoolMessage *content) {
  BufFile *out = Sys_x_OpenWrite(path, 0, 1);
  if (!out) return err_fail(ERR_FILE_CREATE, path);
  int rc = Sys_x_Write(out, head.data(), int(head.size())) == int(head.size()) ? 0
                                                                                : ERR_FILE_WRITE;
  if (rc == 0 && content) rc = spoolmsg_write_content(content, out);
  if (rc == 0) rc = Sys_x_Flush(out);
  Sys_x_Close(out);
  if (rc != 0) return err_fail(rc < 0 ? rc : ERR_FILE_WRITE, path);
  return 0;
}

// One new spool file committed to the queue.
int queue_file(const std::string &head, const SpoolMessage *content) {
  SpoolQueue *queue = spool_queue_global();
  if (!queue) return err_fail(ERR_SPOOL_FILE_NOT_FOUND, "no spool queue");
  SpoolQueueItem *item = spool_item_create(queue);
  if (!item) return err_fail(ERR_FILE_CREATE, "spool item");
  char path[SYS_MAX_PATH];
  int rc = spool_item_path(queue, item, path, sizeof path, nullptr);
  if (rc == 0) rc = write_file(path, head, content);
  if (rc == 0) rc = spool_queue_commit(queue, item, nullptr, nullptr, 0, 0);
  if (rc != 0) {
    (void)spool_item_remove_files(queue, item, 0);
    spool_item_free(queue, item);
  }
  return rc;
}

std::vector<std::string> split_addresses(const char *addresses) {
  std::vector<std::string> out;
  char *copy = str_dup(addresses);
  if (!copy) return out;
  StrArray parts = strarr_split(str_trim(copy, " \t"), ",;");
  Sys_x_Free(copy);
  for (int i = 0; parts && parts[i]; i++) {
    char *p = str_trim(parts[i], " \t");
    if (*p) out.emplace_back(p);
  }
  strarr_free(parts);
  return out;
}

}  // namespace

std::string filter_own_address(const SpoolMessage *m, const UserInfo *user, int send) {
  if (!send && user && user->username && user->domain)
    return std::string(user->username) + "@" + user->domain;
  return m->rcpt_count > 0 ? m->rcpts[0] : "";
}

std::string filter_domain_of(const std::string &address) {
  size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

bool filter_address_ok(const std::string &address) {
  return !address.empty() && address.find_first_of(" \t\r\n<>") == std::string::npos;
}

std::string filter_header(const SpoolMessage *m, const char *name) {
  char *value = spoolmsg_header_value(m, name);
  std::string out = value ? value : "";
  Sys_x_Free(value);
  return out;
}

int filter_forward_mail(const SpoolMessage *m, const char *addresses, const char *from,
                        int mark, const char *group_address) {
  std::vector<std::string> list = split_addresses(addresses ? addresses : "");
  std::string sender = from ? from : filter_first_sender(m);
  for (const std::string &a : list)
    if (!filter_address_ok(a)) return err_fail(ERR_BAD_ADDRESS, a.c_str());
  if (list.empty()) return err_fail(ERR_BAD_ADDRESS, addresses ? addresses : "");
  std::string own = m->rcpt_count > 0 ? m->rcpts[0] : "";
  std::string domain = filter_domain_of(from && *from ? from : own);
  for (const std::string &a : list) {
    std::string rcpt = a;
    if (a.compare(0, 2, "@@") == 0)
      rcpt = std::string(group_address && *group_address ? group_address : own) + a;
    std::string head = head_lines(domain, "forward mail") + "MAIL FROM: <" + sender + ">\r\n" +
                       "RCPT TO: <" + rcpt + ">\r\n" + "<<MAIL-DATA>>\r\n" +
                       (mark ? "X-QZ-Filter: Y\r\n" : "");
    if (int rc = queue_file(head, m)) return rc;
  }
  return 0;
}

int filter_new_mail(const char *body, const char *domain, const char *from, const char *to,
                    const char *subject, int reply) {
  std::string sender = from ? from : "", rcpt = to ? to : "";
  if (!filter_address_ok(rcpt) || (!sender.empty() && !filter_address_ok(sender)))
    return err_fail(ERR_BAD_ADDRESS, rcpt.c_str());
  // A folded subject is joined into one line (RFC 5322 unfolding): the
  // header written here carries nothing that could start another.
  std::string topic;
  for (const char *p = subject ? subject : ""; *p; p++)
    if (*p != '\r' && *p != '\n') topic += *p;
  const char *text = body && *body ? body : " ";
  size_t length = std::strlen(text);
  std::string encoded(mime_base64_encoded_size(length), '\0');
  encoded.resize(mime_base64_encode(text, length, encoded.data()));
  // The encoder ends a full last line with its own break.
  if (encoded.size() >= 2 && encoded.compare(encoded.size() - 2, 2, "\r\n") == 0)
    encoded.resize(encoded.size() - 2);
  std::string head = head_lines(domain ? domain : "", "create new mail") + "MAIL FROM: <" +
                     sender + ">\r\n" + "RCPT TO: <" + rcpt + ">\r\n" + "<<MAIL-DATA>>\r\n" +
                     "X-QZ-Filter: Y\r\n" + "From: <" + sender + ">\r\n" + "To: <" + rcpt +
                     ">\r\n" + (reply ? "Subject: Re:" : "Subject: ") + topic + "\r\n" +
                     "Date: " + now_text() + "\r\n" + "MIME-Version: 1.0\r\n" +
                     "Content-Type: text/plain;\r\n\tcharset=\"UTF-8\"\r\n" +
                     "Content-Transfer-Encoding: base64\r\n\r\n" + encoded + "\r\n";
  return queue_file(head, nullptr);
}

int filter_copy_mail(const SpoolMessage *m, const UserInfo *user, const Filter &filter,
                     int send) {
  if (!user || !user->username || !user->domain) return 0;
  // The rule's id ends a line the outside reader splits the file at.
  if (filter.filterid.find_first_of("\r\n") != std::string::npos)
    return err_fail(ERR_BAD_CHARACTERS, "filterid");
  // Under the root the temporary names are made in, so the rename below
  // stays on one file system; never relative to the working directory.
  char root[SYS_MAX_PATH];
  if (Sys_x_GetRootDir(root, sizeof root) != 0 || !root[0])
    return err_fail(ERR_MAIL_ROOT_NOT_FOUND, "spool/message");
  std::string dir = std::string(root) + "spool/message";
  if (!Sys_x_IsDir(dir.c_str())) (void)Sys_x_MakeDir(dir.c_str());
  char target[SYS_MAX_PATH], temp[SYS_MAX_PATH];
  if (file_unique_name(dir.c_str(), target, sizeof target, 0) ||
      Sys_x_TempFileName(temp, sizeof temp))
    return err_fail(ERR_FILE_CREATE, dir.c_str());
  std::string own = m->rcpt_count > 0 ? m->rcpts[0] : "";
  std::string domain = filter_domain_of(own);
  std::string account = std::string(user->username) + "@" + user->domain;
  std::string head = head_lines(domain, "other copy mail") + "MAIL FROM: <" + account + ">\r\n" +
                     "RCPT TO: <" + account + ">\r\n" + "MESSAGE TYPE: FILTER_MAIL\r\n" +
                     "FILTER: " + account + (send ? "#send#" : "#rcpt#") + filter.filterid +
                     (send ? "" : std::string("#") + m->name) + "\r\n" +
                     "<<MAIL-DATA>>\r\nX-QZ-Filter: Y\r\n";
  int rc = write_file(temp, head, m);
  if (rc == 0 && Sys_x_MoveFile(temp, target) != 0) rc = err_fail(ERR_FILE_MOVE, target);
  if (rc == 0 && Sys_x_SyncDir(dir.c_str()) != 0) rc = err_fail(ERR_FILE_WRITE, dir.c_str());
  if (Sys_x_FileExists(temp)) (void)Sys_x_DeleteFile(temp);
  return rc;
}
