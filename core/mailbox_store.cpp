// Storing a prepared message file into a mailbox under the mailbox's named
// lock, with its bookkeeping, after queueing the copies a group hands on to
// its members.
#include "core/mailbox.h"

#include "core/group.h"
#include "core/maildir.h"
#include "core/path_root.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"

#include <atomic>
#include <cstring>

namespace {

std::atomic<MailboxCopySubmit> g_copy_submit{nullptr};

const char *text_or_empty(const char *text) { return text ? text : ""; }

// Queues one copy per member address other than the recipient's own. True
// when every copy was queued.
//
// The copies are committed to the queue (synced there) before the
// recipient's own copy is stored and before the caller removes its spool
// file. A crash in between delivers the message again after the restart,
// and its members get a second copy: duplicates, never a loss.
bool queue_group_copies(const MailboxCopyList *copies, const char *message_file) {
  const GroupRecord *group = copies->group;
  MailboxCopySubmit submit = g_copy_submit.load();
  if (!submit) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0,
               "no spool submission for the copies of group(%s): message(%s) is kept in the "
               "group's mailbox",
               group->address.c_str(), text_or_empty(copies->local_id));
    return false;
  }
  bool all = true;
  for (const std::string &address : group_member_addresses(group)) {
    if (copies->recipient && !str_compare_nocase(address.c_str(), copies->recipient)) continue;
    int rc = submit(message_file, text_or_empty(copies->local_id), text_or_empty(copies->domain),
                    text_or_empty(copies->sender), address.c_str(), copies->data_offset, 1,
                    group->address.c_str());
    if (rc != 0) {
      all = false;
      log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0,
                 "fail to submit the copy of mail(messageid:%s) for group(%s) to member(%s), "
                 "error %d",
                 text_or_empty(copies->local_id), group->address.c_str(), address.c_str(), rc);
    }
  }
  return all;
}

}  // namespace

void mailbox_set_copy_submitter(MailboxCopySubmit submit) { g_copy_submit.store(submit); }

int mailbox_store_message(const char *user, const char *domain, const char *home,
                          const MailboxCopyList *copies, const char *message_file,
                          const char *folder, std::string *stored_name) {
  if (stored_name) stored_name->clear();
  if (copies && copies->group) {
    if (!Sys_x_FileExists(message_file)) {
      err_set(ERR_FILE_OPEN, message_file);
      return ERR_FILE_OPEN;
    }
    bool queued = queue_group_copies(copies, message_file);
    if (!copies->remain_copy) {
      if (queued) {
        (void)Sys_x_DeleteFile(message_file);
        return 0;
      }
      log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0,
                 "mail(messageid:%s) is kept in the mailbox of group(%s) because not every "
                 "member's copy could be queued",
                 text_or_empty(copies->local_id), copies->group->address.c_str());
    }
  }
  std::string maildir = std::string(home) + "Maildir";
  for (const char *sub : {"", "/tmp", "/new"}) {
    std::string d = maildir + sub;
    if (!Sys_x_IsDir(d.c_str())) (void)Sys_x_MakeDir(d.c_str());
  }
  int64_t size = 0;
  FileStat st{};
  if (Sys_x_Stat(message_file, &st) == 0) size = st.size;

  // The stored name is chosen here so that the caller learns it; the
  // Maildir layer copies (and fsyncs) the file into tmp, renames it into
  // new or the folder and fsyncs that directory before returning. Only then
  // is the message file deleted, so a crash leaves a duplicate at worst.
  char unique[SYS_MAX_PATH];
  if (file_unique_name((maildir + "/tmp").c_str(), unique, sizeof unique, 0)) {
    err_set(ERR_FILE_CREATE, maildir.c_str());
    return ERR_FILE_CREATE;
  }
  const char *base = std::strrchr(unique, '/');
  std::string name = base ? base + 1 : unique;

  char *lock = namedlock_lock(path_root_strip(maildir.c_str()), 0);
  if (!lock) {
    int rc = err_get();
    return rc ? rc : ERR_TIMEOUT;
  }
  std::string target_folder;
  int rc = maildir_deliver_tmp(message_file, maildir.c_str(), name.c_str(), false,
                               folder && *folder ? folder : nullptr, &target_folder);
  if (rc == 0) (void)mailbox_usedspace_update(home, size, 1);
  (void)namedlock_unlock(lock, 0);
  if (rc != 0) return rc;

  std::string notice = target_folder + "@" + name;
  mailstore_notify_add(user, domain, notice.c_str());
  (void)Sys_x_DeleteFile(message_file);
  if (stored_name) *stored_name = name;
  return 0;
}
