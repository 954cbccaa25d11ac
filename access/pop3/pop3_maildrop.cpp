// The maildrop of a POP3 login: the login checks, the message list of
// Maildir/new and Maildir/cur, and the commit of deletions after QUIT.
//
// The list and the commit both run under the mailbox's exclusive named lock
// (the Maildir path without the server root), which delivery takes too, so
// a message stored while a session is open is never half seen; it is not in
// the session's list, so the session's commit never deletes it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "access/pop3/pop3.h"
#include "access/pop3/pop3_private.h"
#include "core/domain.h"
#include "core/mailbox.h"
#include "core/path_root.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"

namespace {

// Length of the preamble in front of a stored message; its last three bytes, 27 to 29, are "." CR
// LF. Listing subtracts this length without opening the file.
inline constexpr int kPreamble = 30;
inline constexpr int kLockWait = 60;

// The name delivery locks too: the Maildir path, no trailing '/', without
// the server root.
std::string lock_name(const std::string &maildir) {
  // Delivery uses the same name, so a change in how it is formed here would leave the two sides
  // holding different locks.
  std::string name = maildir;
  if (!name.empty() && name.back() == '/') name.pop_back();
  return path_root_strip(name.c_str());
}

// Holds the mailbox's named lock for a scope.
class MailboxLock {
 public:
  // The temporary string from lock_name lives until the lock call returns. A lock that was not
  // obtained leaves the handle null, so callers must ask held() before touching the mailbox.
  explicit MailboxLock(const std::string &maildir)
      : handle_(namedlock_lock(lock_name(maildir).c_str(), kLockWait)) {}
  ~MailboxLock() {
    if (handle_) (void)namedlock_unlock(handle_, 0);
  }
  bool held() const { return handle_ != nullptr; }
  // A copy would hold the same handle and unlock it a second time.
  MailboxLock(const MailboxLock &) = delete;
  MailboxLock &operator=(const MailboxLock &) = delete;

 private:
  char *handle_;
};

}  // namespace

// The drop owns its user, so whoever hands the user to something else must clear this pointer
// first.
Pop3Maildrop::~Pop3Maildrop() { user_info_free(user); }

std::string pop3_default_domain() {
  const DomainRecord *record = domain_table_default(domain_table());
  return record ? record->name : std::string();
}

// Entry names keep a backslash between folder and file, so "new\\a" becomes the maildir path
// followed by "new/a".
std::string pop3_entry_path(const Pop3Maildrop &drop, const Pop3MessageEntry &entry) {
  std::string name = entry.name;
  std::replace(name.begin(), name.end(), '\\', '/');
  return drop.maildir + name;
}

int64_t pop3_message_start(const char *path) {
  BufFile *file = Sys_x_OpenRead(path);
  if (!file) return kPreamble;
  char head[512];
  int n = Sys_x_Read(file, head, sizeof head);
  Sys_x_Close(file);
  // The fixed position is tried before any search, because the bytes of the number in the preamble
  // can themselves look like line ends or dots.
  if (n >= kPreamble && memcmp(head + 27, ".\r\n", 3) == 0) return kPreamble;
  // A preamble written with other line ends: the message starts after the
  // first line that holds only ".".
  for (int i = 0; i + 2 < n; ++i) {
    // The match starts at the line end before the ".", so i + 3 is the byte after ".\n". With that
    // line end at offset 22, the dot is at 23, its own line end at 24 and the message starts at
    // 25.
    if (head[i] != '\n' || head[i + 1] != '.') continue;
    if (head[i + 2] == '\n') return i + 3;
    if (head[i + 2] == '\r' && i + 3 < n && head[i + 3] == '\n') return i + 4;
  }
  // No end mark in the first 512 bytes: a long enough file is taken to have the usual 30 bytes, a
  // shorter one or a failed read to have none.
  return n >= kPreamble ? kPreamble : 0;
}

int maildir_list_folder(Pop3Maildrop &drop, const char *folder) {
  std::string dir = drop.maildir + folder;
  char name[1024];
  FindRecord *find = Sys_x_FindFirst(dir.c_str(), name, sizeof name);
  if (!find) return 0;  // a missing folder holds no mail
  // The listing comes in name order, so message numbers are stable.
  do {
    // In a do-while loop, continue goes to the condition, so Sys_x_FindNext still advances past
    // the skipped name.
    if (name[0] == '.' || Sys_x_FindIsDir(find)) continue;
    Pop3MessageEntry entry;
    entry.name = std::string(folder) + "\\" + name;
    // A longer name is left out entirely: it gets no number and is not in count or total.
    if (entry.name.size() > 259) continue;
    entry.file_size = Sys_x_FindSize(find);
    // A 130-byte file is listed as 100 bytes; one of 30 bytes or fewer is listed as 0, never as a
    // negative size.
    entry.size = entry.file_size > kPreamble ? entry.file_size - kPreamble : 0;
    drop.count++;
    drop.total += entry.size;
    drop.messages.push_back(std::move(entry));
  } while (Sys_x_FindNext(find, name, sizeof name));
  Sys_x_FindClose(find);
  return 0;
}

namespace {
Pop3RemoteStoreOps g_remote_store{};
}  // namespace

// The operations are copied, so the caller's struct need not outlive the call. Null clears them,
// after which listing a remote store fails.
void pop3_set_remote_store_ops(const Pop3RemoteStoreOps *ops) { g_remote_store = ops ? *ops : Pop3RemoteStoreOps{}; }

const Pop3RemoteStoreOps &pop3_remote_store() { return g_remote_store; }

int pop3_list_remote_store(Pop3Maildrop &drop) {
  if (!g_remote_store.list) {
    err_set(ERR_BAD_SERVER_RESPONSE, "no remote mail store");
    return ERR_BAD_SERVER_RESPONSE;
  }
  // The array and its strings become this function's to free; a null pointer ends the array.
  char **lines = g_remote_store.list(drop.user);
  if (!lines) return 0;  // no mail (or the store failed: nothing to offer)
  for (char **line = lines; *line; ++line) {
    // A line such as "id-1", tab, "120" becomes an entry of 120 bytes. Lines without a tab make no
    // entry, but they are still freed below.
    const char *tab = strchr(*line, '\t');
    if (tab) {
      Pop3MessageEntry entry;
      entry.name.assign(*line, size_t(tab - *line));
      entry.size = strtoll(tab + 1, nullptr, 10);
      if (entry.size < 0) entry.size = 0;
      // Remote messages carry no preamble to subtract, so both sizes are equal.
      entry.file_size = entry.size;
      drop.count++;
      drop.total += entry.size;
      drop.messages.push_back(std::move(entry));
    }
    Sys_x_Free(*line);
  }
  Sys_x_Free(lines);
  return 0;
}

int pop3_build_message_list(Pop3Maildrop &drop) {
  // Held until the function returns, so both folders are read under one lock.
  MailboxLock lock(drop.maildir);
  // A failed lock reports the recorded error, or ERR_TIMEOUT when none is recorded, so the result
  // is never 0 without a list.
  if (!lock.held()) return err_get() ? err_get() : ERR_TIMEOUT;
  drop.messages.clear();
  drop.count = 0;
  drop.total = 0;
  int rc = 0;
  if (drop.remote) {
    rc = pop3_list_remote_store(drop);
  } else {
    // The order of these two calls fixes the message numbers: everything in new comes before
    // everything in cur.
    rc = maildir_list_folder(drop, "new");
    if (rc == 0) rc = maildir_list_folder(drop, "cur");
  }
  // A failed listing may have added entries already; clearing them keeps messages, count and total
  // in step.
  if (rc != 0) {
    drop.messages.clear();
    drop.count = 0;
    drop.total = 0;
  }
  return rc;
}

std::unique_ptr<Pop3Maildrop> pop3_login(Pop3Session &s, const char *domain, const char *name,
                                         const char *password, UserInfo *looked_up, int *code) {
  *code = 0;
  // A user passed in belongs to this function from here on, just like one it looks up itself.
  UserInfo *user = looked_up ? looked_up : user_lookup(domain, name, USER_LOOKUP_LOCAL);
  // The code is still 0 here, which is how callers recognise an unknown account.
  if (!user) return nullptr;
  // Frees the user, so it may be used only while no drop owns it.
  auto fail = [&](int failure) {
    user_info_free(user);
    *code = failure;
    return nullptr;
  };
  if (!user_bindnetwork_allows(user, s.ip_number)) {
    pop3_log(s, LOG_DEBUG, 30110,
               "IP can not be bindnetwork for user(%s@%s)", name, domain);
    return fail(POP3_LOGIN_BINDNETWORK);
  }
  // The null test must stay first: APOP passes no password because it has already checked the
  // digest.
  if (password && !user_check_password(user, user->password, password)) {
    pop3_log(s, LOG_MESSAGE, 30101, "password error for user(%s@%s)",
               name, domain);
    return fail(ERR_INVALID_PASSWORD);
  }
  if (user_account_expired(user)) {
    pop3_log(s, LOG_MESSAGE, 30111, "user(%s@%s) is expired", name,
               domain);
    return fail(POP3_LOGIN_EXPIRED);
  }
  if (!user->enable || !user->enable_pop3) {
    pop3_log(s, LOG_MESSAGE, 30103,
               "pop3 function not allowed for this user(%s@%s)", name, domain);
    return fail(POP3_LOGIN_NOT_ALLOWED);
  }
  const DomainRecord *record = domain_table_find(domain_table(), domain);
  // A domain without a record in the table is let through; only a record whose state is not 1
  // refuses the login.
  if (record && record->state != 1) {
    pop3_log(s, LOG_MESSAGE, 3010, "the domain(%s) state is %d", domain,
               record->state);
    return fail(POP3_LOGIN_DOMAIN_DISABLED);
  }
  auto drop = std::make_unique<Pop3Maildrop>();
  drop->user = user;
  drop->timeout = s.config->pop3.std_timeout;
  if (user_home_path(user, &drop->home, true) != 0) {
    // The user is taken back from the drop before fail frees it; otherwise the drop's destructor
    // would free it again.
    drop->user = nullptr;
    return fail(POP3_LOGIN_MEMORY);
  }
  drop->maildir = drop->home + "Maildir/";
  drop->remote = s.config->general.user_auth_type == CONFIG_AUTH_CLUSTER;
  if (pop3_build_message_list(*drop) != 0) {
    pop3_log(s, LOG_ERROR, 0,
               "can not build the message list for this user(%s@%s)", name, domain);
    *code = POP3_LOGIN_NO_LIST;
    // The drop owns the user by now and frees it as it goes out of scope, so fail must not be used
    // here.
    return nullptr;
  }
  (void)mailbox_record_last_access(drop->home.c_str(), s.ip.c_str(), 0);
  // "[POP3]" is protocol 1 of the access log (0 is SMTP).
  if (s.config->general.log_useraction)
    (void)user_access_log_write(drop->home.c_str(), s.user.c_str(), s.domain.c_str(), 1,
                                "login from %s", s.ip.c_str());
  return drop;
}

Pop3MessageEntry *pop3_find_entry(Pop3Maildrop &drop, int n, int *code) {
  // Deleted messages still occupy their place in the vector, so a number stays valid for the whole
  // session and can be checked against its size.
  if (n < 1 || n > int(drop.messages.size())) {
    *code = ERR_MESSAGE_OUT_OF_RANGE;
    return nullptr;
  }
  Pop3MessageEntry &entry = drop.messages[size_t(n - 1)];
  if (entry.flags & POP3_MSG_DELETED) {
    *code = ERR_MESSAGE_DELETED;
    return nullptr;
  }
  *code = 0;
  return &entry;
}

void pop3_commit_deletes(Pop3Session &s) {
  Pop3Maildrop &drop = *s.drop;
  MailboxLock lock(drop.maildir);
  // Without the lock nothing is deleted and no read byte is set; the marks are lost when the
  // session drops its list.
  if (!lock.held()) {
    pop3_log(s, LOG_ERROR, 30111, "can not lock res lock");
    return;
  }
  for (const Pop3MessageEntry &entry : drop.messages) {
    if (!(entry.flags & POP3_MSG_DELETED) || drop.user->disable_pop3_delete) continue;
    std::string path = pop3_entry_path(drop, entry);
    // A remote store without a remove operation gives -1 and is treated as a failed deletion.
    int removed = drop.remote ? (g_remote_store.remove
                                     ? g_remote_store.remove(drop.user, entry.name.c_str())
                                     : -1)
                              : Sys_x_DeleteFile(path.c_str());
    // A mail that could not be deleted skips the steps below, so its space stays counted and no
    // removal is announced. The loop goes on with the next one.
    if (removed != 0) {
      pop3_log(s, LOG_ERROR, 30110, "can not delete the mail(%s)",
                 entry.name.c_str());
      continue;
    }
    (void)mailbox_usedspace_update(drop.home.c_str(), -entry.file_size, -1);
    // The notification wants '@' between folder and file, so "new\\a" is sent as "new@a". The
    // entry itself keeps its backslash.
    std::string name = entry.name;
    std::replace(name.begin(), name.end(), '\\', '@');
    mailstore_notify_remove(s.user.c_str(), s.domain.c_str(), name.c_str());
  }
  for (const Pop3MessageEntry &entry : drop.messages) {
    if (drop.remote) break;  // the store keeps no read byte
    if (!(entry.flags & POP3_MSG_RETRIEVED) || (entry.flags & POP3_MSG_DELETED)) continue;
    std::string path = pop3_entry_path(drop, entry);
    BufFile *file = Sys_x_OpenReadWrite(path.c_str());
    if (!file) continue;
    if (Sys_x_Lock(file, 1) == 0) {
      // Reading this byte moves the file position, hence the seek back to 0 before "R" is written
      // over it.
      char first = 0;
      // Only a stored preamble has a read byte to set.
      if (Sys_x_Read(file, &first, 1) == 1 && (first == 'N' || first == 'R') &&
          Sys_x_Seek(file, 0, 0) == 0)
        (void)Sys_x_Write(file, "R", 1);
    }
    Sys_x_Close(file);
  }
}

void pop3_session_end(Pop3Session &s, bool commit) {
  // Without a login there is no drop, so this can be called in any state, and a second call does
  // nothing.
  if (!s.drop) return;
  // The commit needs the list and the user, so it comes before the reset that frees them. Without
  // commit, marked messages stay in the mailbox.
  if (commit) pop3_commit_deletes(s);
  s.drop.reset();
}
