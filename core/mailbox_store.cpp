// Storing a prepared message file into a mailbox (renamed into place under
// the mailbox's named lock), with its bookkeeping, after queueing the copies
// a group hands on to its members.
#include "core/mailbox.h"

#include "core/group.h"
#include "core/mail_preamble.h"
#include "core/maildir.h"
#include "core/path_root.h"
#include "foundation/sys/dirsync.h"
#include "core/server_config.h"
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

constexpr int kStoreGatherMs = 2;
// New names an unnamed file may be tried under (one taken in between).
constexpr int kUnnamedNameAttempts = 3;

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

// Makes a file of the Maildir (open as file) a message of the mailbox: under
// the mailbox's named lock (the Maildir path without the server root),
// which readers of the mailbox and IMAP's APPEND and COPY take too, the file
// gets the mailbox's next number and place() puts it into its directory
// (*target_dir). Taking the number and placing the file under one hold is
// what makes numbers (IMAP UIDs) appear in increasing order: a reader never
// sees number n+1 before n, and never later a number below one it has
// seen. A missing target directory of the inbox is made once and place()
// tried again.
template <typename Place>
int number_and_place(const char *home, const std::string &maildir, BufFile *file,
                     const std::string *target_dir, uint32_t *number, Place place) {
  char *lock = namedlock_lock(path_root_strip(maildir.c_str()), 0);
  if (!lock) {
    int rc = err_get();
    return rc ? rc : err_fail(ERR_TIMEOUT, maildir.c_str());
  }
  int rc = mailbox_number_stored_file(home, file, number);
  if (rc == 0) rc = place();
  if (rc == ERR_FILE_MOVE && !target_dir->empty() && !Sys_x_IsDir(target_dir->c_str()) &&
      Sys_x_MakeDir(target_dir->c_str()) == 0) {
    err_clear();
    rc = place();
  }
  (void)namedlock_unlock(lock, 0);
  return rc;
}

// After the file reached target_dir: the directory made durable, then the
// bookkeeping of a stored message.
int finish_store(const char *user, const char *domain, const char *home,
                 const std::string &target_dir, const std::string &target_folder,
                 const std::string &name, int64_t size) {
  // Nobody waits for this delivery's reply: a short gathering lets the
  // deliveries of the next moments into this mailbox share the sync.
  if (int rc = dirsync_shared_gathered(target_dir.c_str(), kStoreGatherMs)) return rc;
  (void)mailbox_usedspace_update(home, size, 1);
  std::string notice = target_folder + "@" + name;
  mailstore_notify_add(user, domain, notice.c_str());
  return 0;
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
  // Accounts of the cluster source keep their mail on the remote mail store.
  const MailboxStoreOps &ops = mailbox_store_ops();
  if (server_config()->general.user_auth_type == CONFIG_AUTH_CLUSTER && ops.remote_add) {
    if (ops.remote_add(user, domain, folder && *folder ? folder : "new", message_file,
                       MAIL_PREAMBLE_SIZE) != 0) {
      err_clear();
      return err_fail(ERR_MAILSTORE_ADD, message_file);
    }
    (void)Sys_x_DeleteFile(message_file);
    return 0;
  }
  std::string maildir = std::string(home) + "Maildir";
  std::string tmp_dir = maildir + "/tmp/";

  // Only the numbering and the rename into place are serial; the copy and
  // every sync run without the mailbox's lock, so deliveries into one
  // mailbox overlap.
  //
  // Order of durability: the file in tmp is complete and synced (by the
  // writer when it was written there, else by the copy below), then it is
  // numbered and renamed into "new" or the folder, then that directory is
  // synced (shared with other deliveries of the moment). Only then is
  // success answered and may the caller drop its spool file: a crash before
  // leaves the message in the queue and at worst a second copy in the
  // mailbox, never a loss and never a partial file in "new".
  //
  // The four bytes of the number are not synced on their own (a sync per
  // message more would cut the throughput into one mailbox);
  // they reach the disk with the file's next write-back. A crash before
  // that leaves the complete message in place with number 0, which IMAP
  // numbers anew when it next reads the folder.
  bool in_place = std::strncmp(message_file, tmp_dir.c_str(), tmp_dir.size()) == 0 &&
                  !std::strchr(message_file + tmp_dir.size(), '/');
  if (!in_place) {
    for (const char *sub : {"", "/tmp", "/new"}) {
      std::string d = maildir + sub;
      if (!Sys_x_IsDir(d.c_str())) (void)Sys_x_MakeDir(d.c_str());
    }
  }
  FileStat st{};
  if (Sys_x_Stat(message_file, &st) != 0) return err_fail(ERR_FILE_OPEN, message_file);
  int64_t size = st.full_size;
  std::string tmp_path = message_file;
  if (!in_place) {
    if (int rc = maildir_tmp_name(maildir.c_str(), &tmp_path)) return rc;
    if (int rc = file_copy(tmp_path.c_str(), message_file)) {
      if (Sys_x_FileExists(tmp_path.c_str())) (void)Sys_x_DeleteFile(tmp_path.c_str());
      return rc;
    }
  }
  std::string name = tmp_path.substr(tmp_path.find_last_of('/') + 1);

  std::string target_folder, target_dir;
  uint32_t number = 0;
  const char *where = folder && *folder ? folder : nullptr;
  BufFile *file = Sys_x_OpenReadWrite(tmp_path.c_str());
  int rc = file ? number_and_place(home, maildir, file, &target_dir, &number,
                                   [&] {
                                     return maildir_rename_from_tmp(tmp_path.c_str(), where,
                                                                    &target_folder, &target_dir);
                                   })
                : err_fail(ERR_FILE_OPEN, tmp_path.c_str());
  Sys_x_Close(file);
  if (rc == 0) rc = finish_store(user, domain, home, target_dir, target_folder, name, size);
  if (rc != 0) {
    // A file that reached its place stays there: the message is still in
    // the caller's queue, so a repeated delivery may add a duplicate only.
    if (!in_place && Sys_x_FileExists(tmp_path.c_str())) (void)Sys_x_DeleteFile(tmp_path.c_str());
    return rc;
  }
  if (!in_place) (void)Sys_x_DeleteFile(message_file);
  if (stored_name) *stored_name = name;
  return 0;
}

int mailbox_store_unnamed(const char *user, const char *domain, const char *home, BufFile *file,
                          const char *name, const char *folder, std::string *stored_name) {
  if (stored_name) stored_name->clear();
  if (!file) return err_fail(ERR_FILE_OPEN);
  std::string maildir = std::string(home) + "Maildir";
  int64_t size = Sys_x_FileSize(file);
  std::string target_folder, target_dir, chosen;
  const char *where = folder && *folder ? folder : nullptr;
  const int attempts = name ? 1 : kUnnamedNameAttempts;
  int rc = ERR_FILE_MOVE;
  for (int attempt = 0; attempt < attempts && rc == ERR_FILE_MOVE; ++attempt) {
    if (name) {
      chosen = name;
    } else {
      std::string path;
      if ((rc = maildir_tmp_name(maildir.c_str(), &path)) != 0) break;
      chosen = path.substr(path.find_last_of('/') + 1);
    }
    uint32_t number = 0;
    rc = number_and_place(home, maildir, file, &target_dir, &number, [&] {
      int linked = maildir_link_unnamed(file, maildir.c_str(), chosen.c_str(), where,
                                        &target_folder, &target_dir);
      // Closed while the lock still keeps readers out: a reader's open
      // may refuse a file that a writer still holds.
      if (linked == 0) {
        Sys_x_Close(file);
        file = nullptr;
      }
      return linked;
    });
  }
  Sys_x_Close(file);
  if (rc == 0) rc = finish_store(user, domain, home, target_dir, target_folder, chosen, size);
  if (rc != 0) return rc;
  if (stored_name) *stored_name = chosen;
  return 0;
}
