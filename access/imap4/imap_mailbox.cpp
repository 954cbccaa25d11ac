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
#include "foundation/sys/dirsync.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"

namespace {

inline constexpr int kLockWait = 60;
inline constexpr int kCopyBlock = 8192;
// A reader that denies writers (another module's plain read handle) holds a
// file briefly; a preamble rewrite waits for it a little.
inline constexpr int kWriteAttempts = 20;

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

// A stored file reads as number 0 only when a crash came between its
// rename into place and the sync of the number written just before: no
// client may see UID 0, so it takes the mailbox's next number now (the
// caller holds the mailbox lock), keeping its INTERNALDATE. False when it
// cannot be numbered; the message is then left out of the index.
bool number_leftover(const std::string &maildir, MailFile *mail) {
  std::string home = maildir;
  while (!home.empty() && home.back() == '/') home.pop_back();
  home.resize(home.size() - std::min(home.size(), std::strlen("Maildir")));
  FileStat st{};
  BufFile *file = Sys_x_Stat(mail->path.c_str(), &st) == 0
                      ? Sys_x_OpenReadWrite(mail->path.c_str())
                      : nullptr;
  uint32_t number = 0;
  bool ok = file && mailbox_number_stored_file(home.c_str(), file, &number) == 0 &&
            number != 0 && Sys_x_Flush(file) == 0;
  Sys_x_Close(file);
  if (!ok) {
    log_module(LOG_MOD_IMAP, 0, LOG_ERROR, 0, "cannot number message file(%s)",
               mail->path.c_str());
    return false;
  }
  (void)Sys_x_SetWriteTime(mail->path.c_str(), st.write_time);
  mail->number = number;
  return true;
}

std::unique_ptr<ImapMessage> open_message(const std::string &maildir, const std::string &dir,
                                          const std::string &name) {
  auto message = std::make_unique<ImapMessage>();
  message->name = name;
  mailfile_init(&message->mail, MAILFILE_STORE);
  // A delivery or an APPEND still holds the file it just renamed in for a
  // moment after the mailbox lock: wait for it rather than pass over the
  // message, which would show it later, after messages with higher UIDs.
  std::string path = dir + "/" + name;
  int rc = mailfile_open(&message->mail, path.c_str(), 0, 0);
  for (int attempt = 1; rc == 2 && attempt < kWriteAttempts && Sys_x_FileExists(path.c_str());
       ++attempt) {
    Sys_x_SleepMs(50);
    rc = mailfile_open(&message->mail, path.c_str(), 0, 0);
  }
  if (rc != 0) return nullptr;
  if (message->mail.message_start < 0) return nullptr;
  if (message->mail.number == 0 && !number_leftover(maildir, &message->mail)) return nullptr;
  return message;
}

bool by_number(const std::unique_ptr<ImapMessage> &a, const std::unique_ptr<ImapMessage> &b) {
  return a->mail.number < b->mail.number;
}

// Rewrites one preamble byte in place, keeping the file's modification
// time (the INTERNALDATE).
bool rewrite_preamble_byte(const std::string &path, int offset, char c) {
  FileStat st{};
  if (Sys_x_Stat(path.c_str(), &st) != 0) return false;
  BufFile *file = nullptr;
  for (int attempt = 0; !file && attempt < kWriteAttempts; ++attempt) {
    if (attempt) Sys_x_SleepMs(50);
    file = Sys_x_OpenReadWrite(path.c_str());
  }
  if (!file) return false;
  bool ok = Sys_x_Seek(file, offset, 0) == 0 && Sys_x_Write(file, &c, 1) == 1;
  Sys_x_Close(file);
  (void)Sys_x_SetWriteTime(path.c_str(), st.write_time);
  return ok;
}

// A message that arrived since the last look: recent for this session, and
// (for a session that may change the folder) no longer recent for others.
void take_new(FolderRecord *folder, ImapMessage *m, bool read_write) {
  m->recent_here = is_recent(m->mail);
  // A read-write session takes the mark; when it cannot be taken off the
  // file, the message is not claimed, so no two sessions see it \Recent.
  if (m->recent_here && read_write) {
    m->recent_here = rewrite_preamble_byte(m->mail.path, 7, 'N');
    if (m->recent_here) m->mail.recent = true;
  }
  if (m->recent_here) ++folder->recent;
  if (!m->mail.seen) ++folder->unread;
}

}  // namespace

BufFile *imap_open_message_file(const std::string &path) {
  // A plain read handle would refuse every writer while it is open; the
  // preamble rewrites of STORE must not fail because a FETCH is reading.
  // A plain reader elsewhere refuses this handle in turn: then a read
  // handle, waiting for a writer that holds the file for a moment.
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt) Sys_x_SleepMs(50);
    BufFile *file = Sys_x_OpenReadWrite(path.c_str());
    if (!file) file = Sys_x_OpenRead(path.c_str());
    if (file || !Sys_x_FileExists(path.c_str())) return file;
  }
  return nullptr;
}

bool imap_message_parsed(MailFile *mail) {
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    if (attempt) Sys_x_SleepMs(50);
    if (mailfile_ensure_parsed(mail) == 0) return true;
    if (mail->parsed || !Sys_x_FileExists(mail->path.c_str())) return false;
  }
  return false;
}

MailboxLock::MailboxLock(const std::string &maildir, bool shared)
    : handle_(shared ? namedlock_lock_shared(lock_name(maildir).c_str(), kLockWait)
                     : namedlock_lock(lock_name(maildir).c_str(), kLockWait)),
      shared_(shared) {}

MailboxLock::~MailboxLock() {
  if (!handle_) return;
  if (shared_)
    (void)namedlock_unlock_shared(handle_, 0);
  else
    (void)namedlock_unlock(handle_, 0);
}

bool mailbox_reload_flags(ImapMessage *message, bool *changed) {
  *changed = false;
  BufFile *file = imap_open_message_file(message->mail.path);
  if (!file) return false;
  MessagePreamble pre;
  bool whole = Sys_x_Read(file, &pre, MAIL_PREAMBLE_SIZE) == MAIL_PREAMBLE_SIZE;
  Sys_x_Close(file);
  if (!whole) return false;
  MailFile &m = message->mail;
  bool flags[5] = {pre.flags[0] == 'A', pre.flags[1] == 'F', pre.flags[2] == 'E',
                   pre.flags[3] == 'S', pre.flags[4] == 'D'};
  bool *fields[5] = {&m.answered, &m.flagged, &m.deleted, &m.seen, &m.draft};
  for (int i = 0; i < 5; ++i) {
    if (*fields[i] != flags[i]) *changed = true;
    *fields[i] = flags[i];
  }
  m.read = pre.read != 'N';
  m.recent = pre.recent != 'R';
  return true;
}

int mailbox_load(FolderRecord *folder, const std::string &maildir, bool read_write) {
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
    auto message = open_message(maildir, folder->dir, name);
    if (message) folder->messages.push_back(std::move(message));
  }
  std::stable_sort(folder->messages.begin(), folder->messages.end(), by_number);
  for (auto &m : folder->messages) take_new(folder, m.get(), read_write);
  folder->loaded = true;
  return 0;
}

int mailbox_sync(FolderRecord *folder, const std::string &maildir, bool read_write,
                 ImapChanges *changes) {
  *changes = ImapChanges{};
  MailboxLock lock(maildir);
  if (!lock.held()) return err_get() ? err_get() : ERR_TIMEOUT;
  std::lock_guard<std::mutex> guard(folder->mutex);
  std::vector<std::string> present = list_names(folder->dir);
  std::sort(present.begin(), present.end());
  // Messages another session (or POP3) removed, highest first.
  for (size_t i = folder->messages.size(); i-- > 0;) {
    ImapMessage *m = folder->messages[i].get();
    if (std::binary_search(present.begin(), present.end(), m->name)) continue;
    if (m->recent_here && folder->recent) --folder->recent;
    if (!m->mail.seen && folder->unread) --folder->unread;
    folder->messages.erase(folder->messages.begin() + long(i));
    changes->expunged.push_back(uint32_t(i + 1));
  }
  // Flags another session changed.
  std::vector<std::string> known;
  known.reserve(folder->messages.size());
  for (size_t i = 0; i < folder->messages.size(); ++i) {
    ImapMessage *m = folder->messages[i].get();
    known.push_back(m->name);
    bool was_seen = m->mail.seen, changed = false;
    if (mailbox_reload_flags(m, &changed) && changed) {
      changes->flags_changed.push_back(uint32_t(i + 1));
      if (was_seen != m->mail.seen) {
        if (m->mail.seen && folder->unread) --folder->unread;
        if (!m->mail.seen) ++folder->unread;
      }
    }
  }
  std::sort(known.begin(), known.end());
  // New messages, at the end in number order.
  std::vector<std::unique_ptr<ImapMessage>> added;
  for (const std::string &name : present) {
    if (std::binary_search(known.begin(), known.end(), name)) continue;
    auto message = open_message(maildir, folder->dir, name);
    if (message) added.push_back(std::move(message));
  }
  std::stable_sort(added.begin(), added.end(), by_number);
  for (auto &m : added) {
    take_new(folder, m.get(), read_write);
    folder->messages.push_back(std::move(m));
  }
  changes->added = uint32_t(added.size());
  return 0;
}

void mailbox_count_dir(const FolderRecord &folder, uint32_t *messages, uint32_t *recent,
                       uint32_t *unseen) {
  *messages = *recent = *unseen = 0;
  for (const std::string &name : list_names(folder.dir)) {
    BufFile *file = imap_open_message_file(folder.dir + "/" + name);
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
    if (m->recent_here && folder->recent) --folder->recent;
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
  BufFile *file = Sys_x_OpenReadWrite(tmp_path.c_str());
  if (!file) return err_fail(ERR_FILE_OPEN, tmp_path.c_str());
  // A message new to the folder is \Recent there, also a copy of one that
  // was not.
  const char recent = 'R';
  if (Sys_x_Seek(file, 7, 0) != 0 || Sys_x_Write(file, &recent, 1) != 1 ||
      !Sys_x_FlushWriteBuffer(file)) {
    Sys_x_Close(file);
    return err_fail(ERR_FILE_WRITE, tmp_path.c_str());
  }
  const char *base = strrchr(tmp_path.c_str(), '/');
  std::string file_name = base ? base + 1 : tmp_path;
  std::string target = folder.dir + "/" + file_name;
  uint32_t number = 0;
  int rc = 0;
  {
    // The number is taken under the lock that delivery takes too, right
    // before the rename, so numbers become visible in increasing order.
    MailboxLock lock(maildir);
    if (!lock.held())
      rc = err_get() ? err_get() : ERR_TIMEOUT;
    else if (!Sys_x_IsDir(folder.dir.c_str()) && Sys_x_MakeDir(folder.dir.c_str()) != 0)
      rc = err_get();
    else if ((rc = mailbox_number_stored_file(home.c_str(), file, &number)) == 0 && number == 0)
      rc = err_fail(ERR_FILE_WRITE, tmp_path.c_str());
    if (rc == 0) {
      // The number rewrite must not move the message's INTERNALDATE.
      (void)Sys_x_SetWriteTime(tmp_path.c_str(), before.write_time);
      rc = Sys_x_MoveFile(tmp_path.c_str(), target.c_str());
    }
  }
  if (rc != 0) {
    Sys_x_Close(file);
    return rc;
  }
  // The number and the mark reach the disk, then the directory entry,
  // before the client hears of the message; both syncs run after the lock.
  rc = Sys_x_Flush(file);
  Sys_x_Close(file);
  if (rc == 0) rc = dirsync_shared(folder.dir.c_str());
  if (rc != 0) {
    // The client is told NO: the message must not stay behind its back.
    (void)Sys_x_DeleteFile(target.c_str());
    return rc;
  }
  *uid = number;
  *name = file_name;
  return 0;
}

int64_t imap_wire_measure(const std::string &path, int64_t start, int64_t end, int64_t *lines) {
  if (lines) *lines = 0;
  if (start < 0 || end < start) return 0;
  BufFile *file = imap_open_message_file(path);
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
    length += n;
    left -= n;
  }
  Sys_x_Close(file);
  // Lines are counted by their line ends, as other servers count them.
  if (lines) *lines = count;
  return length;
}

int64_t imap_wire_length(const std::string &path, int64_t start, int64_t end) {
  return imap_wire_measure(path, start, end, nullptr);
}

int64_t imap_message_wire_size(ImapMessage *message) {
  if (message->wire_size >= 0) return message->wire_size;
  MailFile &mail = message->mail;
  if (!imap_message_parsed(&mail) || mail.message_start < 0 || mail.root.end < 0) return 0;
  // The parse has read every line: without a bare LF the stored bytes are
  // the bytes sent, and the file need not be read again.
  if (!mail.root.bare_lf)
    message->wire_size = mail.root.end - mail.message_start;
  else
    message->wire_size = imap_wire_length(mail.path, mail.message_start, mail.root.end);
  return message->wire_size;
}
