// COPY and UID COPY, and the hand-over of a prepared message file into a
// folder that APPEND shares.
//
// Each copy is written into the Maildir's tmp directory and synced, checked
// against the quota, and only then numbered and renamed into the target
// folder under the mailbox lock. A copy that fails takes back the copies
// this command already made, so the client's NO means nothing was copied.
#include <cstring>

#include "access/imap4/imap_private.h"
#include "core/mailbox.h"
#include "core/maildir.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"

namespace {

struct Copied {
  std::string path;
  int64_t size;
};

void take_back(ImapSession &s, const FolderRecord &target, const std::vector<Copied> &copies) {
  for (const Copied &c : copies) {
    if (Sys_x_DeleteFile(c.path.c_str()) != 0) continue;
    (void)mailbox_usedspace_update(s.home.c_str(), -c.size, -1);
    std::string notice = target.code + "@" + c.path.substr(c.path.rfind('/') + 1);
    mailstore_notify_remove(s.account->username, s.account->domain, notice.c_str());
  }
}

// One message into tmp with its own INTERNALDATE, then into the folder.
int copy_one(ImapSession &s, ImapMessage *message, FolderRecord &target, Copied *out) {
  FileStat st{};
  if (Sys_x_Stat(message->mail.path.c_str(), &st) != 0) return IMAP_APPEND_FAILED;
  int quota = imap_quota_allows(s, st.full_size);
  if (quota != IMAP_APPEND_OK) return quota;
  std::string tmp;
  if (maildir_tmp_name(s.folders->maildir.c_str(), &tmp) != 0) return IMAP_APPEND_FAILED;
  if (mailfile_copy(&message->mail, tmp.c_str(), 0) != 0) {
    (void)Sys_x_DeleteFile(tmp.c_str());
    return IMAP_APPEND_FAILED;
  }
  (void)Sys_x_SetWriteTime(tmp.c_str(), st.write_time);
  uint32_t uid = 0;
  int rc = imap_store_new(s, target, tmp, &uid);
  if (rc != IMAP_APPEND_OK) return rc;
  out->path = target.dir + "/" + tmp.substr(tmp.rfind('/') + 1);
  out->size = st.full_size;
  return IMAP_APPEND_OK;
}

}  // namespace

int imap_quota_allows(ImapSession &s, int64_t size) {
  MailboxQuota quota{s.account->max_mailbox_size, s.account->max_mailbox_msgs, 0, 0, 0, 0};
  int rc = mailbox_quota_check(s.home.c_str(), &quota, 0);
  if (rc != 0 && rc != ERR_MAILBOX_FULL) return IMAP_APPEND_FAILED;
  return mailbox_quota_fits(&quota, size) ? IMAP_APPEND_OK : IMAP_APPEND_QUOTA;
}

int imap_store_new(ImapSession &s, FolderRecord &target, const std::string &tmp, uint32_t *uid) {
  FileStat st{};
  if (Sys_x_Stat(tmp.c_str(), &st) != 0) return IMAP_APPEND_FAILED;
  std::string name;
  if (mailbox_commit_new(s.home, s.folders->maildir, target, tmp, uid, &name) != 0) {
    (void)Sys_x_DeleteFile(tmp.c_str());
    return IMAP_APPEND_FAILED;
  }
  (void)mailbox_usedspace_update(s.home.c_str(), st.full_size, 1);
  std::string notice = target.code + "@" + name;
  mailstore_notify_add(s.account->username, s.account->domain, notice.c_str());
  return IMAP_APPEND_OK;
}

// COPY sequence-set mailbox / UID COPY
int imap_cmd_copy(ImapSession &s, bool uid) {
  std::vector<ImapRange> set;
  if (!imap_read_sequence_set(s, &set)) return imap_bad_arguments(s);
  std::string name, utf8;
  if (!imap_read_string(s, &name) || !imap_read_end(s)) return imap_bad_arguments(s);
  (void)folder_list_reload_if_changed(s.folders.get());
  auto target = folder_name_from_client(name, &utf8) ? folder_find_by_name(s.folders.get(), utf8)
                                                     : nullptr;
  if (!target) {
    imap_reply_tagged(s, imap_reply::kTryCreateCopy);
    return IMAP_DONE;
  }
  std::vector<Copied> copies;
  for (uint32_t seq : imap_sequence_resolve(s, set, uid)) {
    Copied copied;
    ImapMessage *message = mailbox_message_at(s.selected.get(), seq);
    if (!message) continue;
    int rc = copy_one(s, message, *target, &copied);
    if (rc != IMAP_APPEND_OK) {
      take_back(s, *target, copies);
      imap_reply_tagged(s, rc == IMAP_APPEND_QUOTA ? imap_reply::kQuotaExceeded
                                                   : imap_reply::kCopyFailed);
      return IMAP_FAILED;
    }
    copies.push_back(copied);
  }
  if (target == s.selected) imap_report_changes(s);
  imap_reply_tagged(s, imap_reply::kCopyDone);
  return IMAP_DONE;
}
