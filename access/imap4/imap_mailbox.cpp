// The message index of a folder: the stored message files of its directory
// in ascending message-number order (sequence number = rank), new mail
// picked up while a folder is selected, expunge, and the commit of a new
// message (APPEND, COPY) into a folder.
//
// Every change of a folder's directory runs under the mailbox's named lock,
// the lock delivery and POP3 take. A new message gets its number under that
// lock just before its rename makes it visible, so numbers become visible
// in increasing order and a client that syncs by UID never skips one.
#include <algorithm>
#include <cstring>

#include "access/imap4/imap_private.h"
#include "core/mailbox.h"
#include "core/path_root.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"

namespace {

inline constexpr int kLockWait = 60;
inline constexpr int kCopyBlock = 8192;

std::string lock_name(const std::string &maildir) {
  std::string name = maildir;
  if (!name.empty() && name.back() == '/') name.pop_back();
  return path_root_strip(name.c_str());
}

bool is_recent(const MailFile &mail) { return !mail.recent; }

// Lists the message files of dir not named in known.
std::vector<std::string> list_names(const std::string &dir) {
  std::vector<std::string> names;
  char name[1024];
  FindRecord *find = Sys_x_FindFirst(dir.c_str(), name, sizeof name);
  if (!find) return names;
  do {
    if (name[0] == '.' || Sys_x_FindIsDir(find)) continue;
    names.emplace_back(name);
  } while (Sys_x_FindNext(find, name, sizeof name));
  Sys_x_FindClose(find);
  return names;
}

std::unique_ptr<ImapMessage> open_message(const std::string &dir, const std::string &name) {
  auto message = std::make_unique<ImapMessage>();
  message->name = name;
  mailfile_init(&message->mail, MAILFILE_STORE);
  if (mailfile_open(&message->mail, (dir + "/" + name).c_str(), 0, 0) != 0) return nullptr;
  if (message->mail.message_start < 0) return nullptr;
  return message;
}

bool by_number(const std::unique_ptr<ImapMessage> &a, const std::unique_ptr<ImapMessage> &b) {
  return a->mail.number < b->mail.number;
}

void count(FolderRecord *folder, const ImapMessage &m) {
  if (!m.mail.seen) ++folder->unread;
  if (is_recent(m.mail)) ++folder->recent;
}

}  // namespace

MailboxLock::MailboxLock(const std::string &maildir)
    : handle_(namedlock_lock(lock_name(maildir).c_str(), kLockWait)) {}

MailboxLock::~MailboxLock() {
  if (handle_) (void)namedlock_unlock(handle_, 0);
}

int mailbox_load(FolderRecord *folder, const std::string &maildir) {
  MailboxLock lock(maildir);
  if (!lock.held()) return err_get() ? err_get() : ERR_TIMEOUT;
  std::lock_guard<std::mutex> guard(folder->mutex);
  folder->messages.clear();
  folder->unread = folder->recent = 0;
  if (!Sys_x_IsDir(folder->dir.c_str())) {
    if (!Sys_x_IsDir(maildir.c_str())) (void)Sys_x_MakeDir(maildir.c_str());
    if (Sys_x_MakeDir(folder->dir.c_str()) != 0) return err_get();
  }
  for (const std::string &name : list_names(folder->dir)) {
    auto message = open_message(folder->dir, name);
    if (!message) continue;
    count(folder, *message);
    folder->messages.push_back(std::move(message));
  }
  std::stable_sort(folder->messages.begin(), folder->messages.end(), by_number);
  folder->loaded = true;
  return 0;
}

int mailbox_refresh(FolderRecord *folder, const std::string &maildir) {
  MailboxLock lock(maildir);
  if (!lock.held()) return 0;
  std::lock_guard<std::mutex> guard(folder->mutex);
  std::vector<std::string> known;
  known.reserve(folder->messages.size());
  for (auto &m : folder->messages) known.push_back(m->name);
  std::sort(known.begin(), known.end());
  std::vector<std::unique_ptr<ImapMessage>> added;
  for (const std::string &name : list_names(folder->dir)) {
    if (std::binary_search(known.begin(), known.end(), name)) continue;
    auto message = open_message(folder->dir, name);
    if (message) added.push_back(std::move(message));
  }
  std::stable_sort(added.begin(), added.end(), by_number);
  for (auto &m : added) {
    count(folder, *m);
    folder->messages.push_back(std::move(m));
  }
  return int(added.size());
}

void mailbox_count_dir(const FolderRecord &folder, uint32_t *messages, uint32_t *recent,
                       uint32_t *unseen) {
  *messages = *recent = *unseen = 0;
  for (const std::string &name : list_names(folder.dir)) {
    BufFile *file = Sys_x_OpenRead((folder.dir + "/" + name).c_str());
    if (!file) continue;
    MessagePreamble pre;
    bool whole = Sys_x_Read(file, &pre, MAIL_PREAMBLE_SIZE) == MAIL_PREAMBLE_SIZE;
    Sys_x_Close(file);
    if (!whole) continue;
    ++*messages;
    if (pre.recent == 'R') ++*recent;
    if (pre.flags[3] != 'S') ++*unseen;
  }
}

ImapMessage *mailbox_message_at(FolderRecord *folder, uint32_t seq) {
  if (seq == 0 || seq > folder->messages.size()) return nullptr;
  return folder->messages[seq - 1].get();
}

uint32_t mailbox_seq_from_uid(FolderRecord *folder, uint32_t uid) {
  auto at = std::lower_bound(
      folder->messages.begin(), folder->messages.end(), uid,
      [](const std::unique_ptr<ImapMessage> &m, uint32_t value) { return m->mail.number < value; });
  if (at == folder->messages.end()) return 0;
  return uint32_t(at - folder->messages.begin()) + 1;
}

int mailbox_expunge(FolderRecord *folder, const std::string &home, const std::string &maildir,
                    const char *user, const char *domain, const std::vector<uint32_t> &seqs,
                    std::vector<uint32_t> *expunged) {
  expunged->clear();
  MailboxLock lock(maildir);
  if (!lock.held()) return err_get() ? err_get() : ERR_TIMEOUT;
  std::lock_guard<std::mutex> guard(folder->mutex);
  // Highest first: removing a message renumbers only those after it.
  for (auto it = seqs.rbegin(); it != seqs.rend(); ++it) {
    uint32_t seq = *it;
    if (seq == 0 || seq > folder->messages.size()) continue;
    ImapMessage *m = folder->messages[seq - 1].get();
    if (!m->mail.deleted) continue;
    FileStat st{};
    int64_t size = Sys_x_Stat(m->mail.path.c_str(), &st) == 0 ? st.full_size : 0;
    mailfile_close_all(&m->mail);
    if (Sys_x_DeleteFile(m->mail.path.c_str()) != 0 && Sys_x_FileExists(m->mail.path.c_str())) {
      log_module(LOG_MOD_IMAP, 0, LOG_ERROR, 0, "cannot delete message file(%s)",
                 m->mail.path.c_str());
      continue;
    }
    (void)mailbox_usedspace_update(home.c_str(), -size, -1);
    std::string notice = folder->code + "@" + m->name;
    mailstore_notify_remove(user, domain, notice.c_str());
    if (!m->mail.seen && folder->unread) --folder->unread;
    if (is_recent(m->mail) && folder->recent) --folder->recent;
    folder->messages.erase(folder->messages.begin() + (seq - 1));
    expunged->push_back(seq);
  }
  (void)Sys_x_SyncDir(folder->dir.c_str());
  return 0;
}

int mailbox_commit_new(const std::string &home, const std::string &maildir,
                       const FolderRecord &folder, const std::string &tmp_path, uint32_t *uid,
                       std::string *name) {
  FileStat before{};
  if (Sys_x_Stat(tmp_path.c_str(), &before) != 0) return ERR_FILE_OPEN;
  MailboxLock lock(maildir);
  if (!lock.held()) return err_get() ? err_get() : ERR_TIMEOUT;
  if (!Sys_x_IsDir(folder.dir.c_str()) && Sys_x_MakeDir(folder.dir.c_str()) != 0)
    return err_get();
  uint32_t number = mailbox_next_message_id(home.c_str(), 0);
  if (number == 0) return err_get() ? err_get() : ERR_FILE_OPEN;
  BufFile *file = Sys_x_OpenReadWrite(tmp_path.c_str());
  if (!file) {
    err_set(ERR_FILE_OPEN, tmp_path.c_str());
    return ERR_FILE_OPEN;
  }
  unsigned char bytes[4];
  mail_preamble_put_number(bytes, number);
  bool ok = Sys_x_Seek(file, 1, 0) == 0 && Sys_x_Write(file, bytes, 4) == 4 &&
            Sys_x_Flush(file) == 0;
  Sys_x_Close(file);
  if (!ok) {
    err_set(ERR_FILE_WRITE, tmp_path.c_str());
    return ERR_FILE_WRITE;
  }
  // The number rewrite must not move the message's INTERNALDATE.
  (void)Sys_x_SetWriteTime(tmp_path.c_str(), before.write_time);
  const char *base = strrchr(tmp_path.c_str(), '/');
  std::string file_name = base ? base + 1 : tmp_path;
  std::string target = folder.dir + "/" + file_name;
  if (Sys_x_MoveFile(tmp_path.c_str(), target.c_str()) != 0) return err_get();
  if (Sys_x_SyncDir(folder.dir.c_str()) != 0) return err_get();
  *uid = number;
  *name = file_name;
  return 0;
}

int64_t imap_wire_measure(const std::string &path, int64_t start, int64_t end, int64_t *lines) {
  if (lines) *lines = 0;
  if (start < 0 || end < start) return 0;
  BufFile *file = Sys_x_OpenRead(path.c_str());
  if (!file) return 0;
  int64_t length = 0, count = 0;
  char previous = 0;
  if (start > 0 && Sys_x_Seek(file, start - 1, 0) == 0) {
    char c;
    if (Sys_x_Read(file, &c, 1) == 1) previous = c;
  }
  if (Sys_x_Seek(file, start, 0) != 0) {
    Sys_x_Close(file);
    return 0;
  }
  char block[kCopyBlock];
  char last = '\n';
  int64_t left = end - start;
  while (left > 0) {
    int n = Sys_x_Read(file, block, int(std::min<int64_t>(left, kCopyBlock)));
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (block[i] == '\n') {
        ++count;
        if (previous != '\r') ++length;
      }
      previous = block[i];
    }
    last = block[n - 1];
    length += n;
    left -= n;
  }
  Sys_x_Close(file);
  // A last line without its line end is a line too.
  if (lines) *lines = count + (length > 0 && last != '\n' ? 1 : 0);
  return length;
}

int64_t imap_wire_length(const std::string &path, int64_t start, int64_t end) {
  return imap_wire_measure(path, start, end, nullptr);
}

int64_t imap_message_wire_size(ImapMessage *message) {
  if (message->wire_size >= 0) return message->wire_size;
  MailFile &mail = message->mail;
  if (mailfile_ensure_parsed(&mail) != 0 || mail.message_start < 0 || mail.root.end < 0) return 0;
  message->wire_size = imap_wire_length(mail.path, mail.message_start, mail.root.end);
  return message->wire_size;
}
