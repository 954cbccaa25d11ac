// Storing a prepared message file into a mailbox under the mailbox's named
// lock, with its bookkeeping.
#include "core/mailbox.h"

#include "core/maildir.h"
#include "core/path_root.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x_file.h"

#include <cstring>

int mailbox_store_message(const char *user, const char *domain, const char *home,
                          const char *message_file, const char *folder,
                          std::string *stored_name) {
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
