// Bookkeeping files of a mailbox: used space, message numbers, last access,
// sending frequency and the trace log.
#include "core/mailbox.h"

#include "core/mail_preamble.h"
#include "foundation/sys/err.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

namespace {

// Reads exactly n bytes at offset 0; false for a short or empty file.
bool read_exact(BufFile *file, void *out, int n) {
  if (Sys_x_Seek(file, 0, 0) != 0) return false;
  int got = 0;
  while (got < n) {
    int r = Sys_x_Read(file, static_cast<char *>(out) + got, n - got);
    if (r <= 0) return false;
    got += r;
  }
  return true;
}

bool write_at_start(BufFile *file, const void *data, int n) {
  return Sys_x_Seek(file, 0, 0) == 0 && Sys_x_Write(file, data, n) == n &&
         Sys_x_FlushWriteBuffer(file) != 0;
}

// Both locks of one binary bookkeeping file: the named lock on its path
// (threads of this process), then the file lock on an open handle (other
// processes). The file is created (empty) when missing.
class LockedFile {
 public:
  explicit LockedFile(const std::string &path) {
    handle_ = namedlock_lock(path.c_str(), 0);
    if (!handle_) return;
    if (!Sys_x_FileExists(path.c_str())) {
      BufFile *created = Sys_x_OpenWrite(path.c_str(), 1, 0);
      if (!created) return;
      Sys_x_Close(created);
    }
    file_ = Sys_x_OpenReadWrite(path.c_str());
    if (file_ && Sys_x_Lock(file_, 1) != 0) {
      Sys_x_Close(file_);
      file_ = nullptr;
    }
  }
  ~LockedFile() {
    if (file_) Sys_x_Close(file_);  // releases the file lock
    if (handle_) (void)namedlock_unlock(handle_, 0);
  }
  LockedFile(const LockedFile &) = delete;
  LockedFile &operator=(const LockedFile &) = delete;

  BufFile *file() const { return file_; }
  bool read(void *out, int n) { return read_exact(file_, out, n); }
  bool write(const void *data, int n) { return write_at_start(file_, data, n); }

 private:
  char *handle_ = nullptr;
  BufFile *file_ = nullptr;
};

void put_le(unsigned char *out, uint64_t v, int n) {
  for (int i = 0; i < n; i++) out[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint64_t get_le(const unsigned char *in, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | in[i];
  return v;
}

std::string maildir_of(const char *home) { return std::string(home) + "Maildir"; }

// Applies a delta the way usedspace does: never below 0.
int64_t apply_delta(int64_t value, int64_t delta) {
  if (delta < 0 && -delta > value) return 0;
  return value + delta;
}

// Highest message number among the stored preambles below dir, and the
// count of files, leaving out the directory skip (when given) directly
// below dir.
void scan_highest(const char *dir, const char *skip, uint32_t *highest, int64_t *count) {
  char name[SYS_MAX_PATH];
  FindRecord *rec = Sys_x_FindFirst(dir, name, sizeof name);
  if (!rec) return;
  do {
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
    std::string path = std::string(dir) + "/" + name;
    if (Sys_x_FindIsDir(rec)) {
      if (!skip || std::strcmp(name, skip)) scan_highest(path.c_str(), nullptr, highest, count);
      continue;
    }
    ++*count;
    BufFile *f = Sys_x_OpenRead(path.c_str());
    if (!f) continue;
    MessagePreamble p;
    if (Sys_x_Read(f, &p, MAIL_PREAMBLE_SIZE) == MAIL_PREAMBLE_SIZE && mail_preamble_shaped(&p)) {
      uint32_t n = mail_preamble_number(&p);
      if (n > *highest) *highest = n;
    }
    Sys_x_Close(f);
  } while (Sys_x_FindNext(rec, name, sizeof name));
  Sys_x_FindClose(rec);
}

// The held used-space figures, by home path. Set only while the usedspace
// file's locks are held, right after this process wrote the file; a mere
// read of the file holds nothing.
struct UsageFigure {
  int64_t bytes;
  int64_t count;
};
std::mutex g_usage_mutex;
std::map<std::string, UsageFigure> g_usage;

bool usage_held(const char *home, int64_t *bytes, int64_t *count) {
  std::lock_guard<std::mutex> hold(g_usage_mutex);
  auto found = g_usage.find(home);
  if (found == g_usage.end()) return false;
  *bytes = found->second.bytes;
  *count = found->second.count;
  return true;
}

void usage_set(const char *home, int64_t bytes, int64_t count) {
  std::lock_guard<std::mutex> hold(g_usage_mutex);
  g_usage[home] = UsageFigure{bytes, count};
}

void usage_forget(const char *home) {
  std::lock_guard<std::mutex> hold(g_usage_mutex);
  g_usage.erase(home);
}

// Writes the figure to the locked file and, when that worked, holds it.
int usage_store(LockedFile &lf, const char *home, int64_t bytes, int64_t count) {
  unsigned char buf[16];
  put_le(buf, static_cast<uint64_t>(bytes), 8);
  put_le(buf + 8, static_cast<uint64_t>(count), 8);
  if (!lf.write(buf, 16)) {
    usage_forget(home);
    return err_fail(ERR_FILE_WRITE, home);
  }
  usage_set(home, bytes, count);
  return 0;
}

MailboxStoreOps g_store_hooks{};

// Queues call number with "user@domain\t<detail>"; with split_at, every "@"
// of detail becomes a TAB ("folder@file" -> "folder\tfile").
void notify(int number, const char *user, const char *domain, const char *detail,
            bool split_at) {
  if (!g_store_hooks.tcpserver_push_call || !user || !domain || !detail) return;
  std::string text = std::string(user) + "@" + domain + "\t";
  size_t from = text.size();
  text += detail;
  for (size_t i = from; split_at && i < text.size(); i++)
    if (text[i] == '@') text[i] = '\t';
  g_store_hooks.tcpserver_push_call(number, text.c_str());
}

// Totals of every file below dir, leaving out the directory skip (when
// given) directly below dir.
void scan_below(const char *dir, const char *skip, int64_t *bytes, int64_t *count) {
  char name[SYS_MAX_PATH];
  FindRecord *rec = Sys_x_FindFirst(dir, name, sizeof name);
  if (!rec) return;
  do {
    if (!std::strcmp(name, ".") || !std::strcmp(name, "..")) continue;
    if (Sys_x_FindIsDir(rec)) {
      if (!skip || std::strcmp(name, skip))
        scan_below((std::string(dir) + "/" + name).c_str(), nullptr, bytes, count);
    } else {
      *bytes += Sys_x_FindSize(rec);
      ++*count;
    }
  } while (Sys_x_FindNext(rec, name, sizeof name));
  Sys_x_FindClose(rec);
}

// The stored messages of a home: every file below its Maildir except those
// in tmp, which are still being delivered and are counted once they are
// renamed into place.
void scan_stored(const char *home, int64_t *bytes, int64_t *count) {
  scan_below(maildir_of(home).c_str(), "tmp", bytes, count);
}

// The messageid counters this process keeps open, by path. A number is
// given out under the counter's mutex (threads of this process) and the
// file lock on the kept handle (other processes), so a delivery costs a
// stat, a read and a write of 4 bytes instead of an open, a named lock and a
// close. The number itself is read from the file every time: whatever
// another program wrote there is seen at once. A handle whose path now
// names another file, or none (the counter deleted to have it rebuilt, the
// account removed), is dropped and the path opened again.
struct Counter {
  std::mutex mutex;
  BufFile *file = nullptr;
  ~Counter() {
    if (file) Sys_x_Close(file);
  }
};
constexpr size_t kKeptCounters = 256;
std::mutex g_counters_mutex;
std::map<std::string, std::shared_ptr<Counter>> g_counters;

// The counter of path. Beyond kKeptCounters, counters nobody is using are
// closed (a counter is only taken while g_counters_mutex is held, so one
// held by the map alone stays unused until it is gone).
std::shared_ptr<Counter> counter_for(const std::string &path) {
  std::lock_guard<std::mutex> hold(g_counters_mutex);
  auto found = g_counters.find(path);
  if (found != g_counters.end()) return found->second;
  for (auto it = g_counters.begin(); g_counters.size() >= kKeptCounters && it != g_counters.end();)
    it = it->second.use_count() == 1 ? g_counters.erase(it) : std::next(it);
  return g_counters[path] = std::make_shared<Counter>();
}

// The open handle of the counter at path (its mutex held), opened again
// when path no longer names the kept file; a missing file is created empty.
BufFile *counter_file(Counter &counter, const std::string &path) {
  if (counter.file && Sys_x_SameFile(counter.file, path.c_str())) return counter.file;
  if (counter.file) Sys_x_Close(counter.file);
  counter.file = nullptr;
  if (!Sys_x_FileExists(path.c_str())) {
    BufFile *created = Sys_x_OpenWrite(path.c_str(), 1, 0);
    if (!created) return nullptr;
    Sys_x_Close(created);
  }
  counter.file = Sys_x_OpenReadWrite(path.c_str());
  return counter.file;
}

}  // namespace

void mailbox_scan_dir(const char *dir, int64_t *bytes, int64_t *count) {
  scan_below(dir, nullptr, bytes, count);
}

int mailbox_usedspace_update(const char *home, int64_t byte_delta, int64_t msg_delta) {
  LockedFile lf(std::string(home) + "usedspace");
  if (!lf.file()) {
    usage_forget(home);
    return err_fail(ERR_FILE_OPEN, home);
  }
  unsigned char buf[16];
  int64_t bytes = 0, count = 0;
  if (lf.read(buf, 16)) {
    bytes = apply_delta(static_cast<int64_t>(get_le(buf, 8)), byte_delta);
    count = apply_delta(static_cast<int64_t>(get_le(buf + 8, 8)), msg_delta);
  } else {
    scan_stored(home, &bytes, &count);
  }
  return usage_store(lf, home, bytes, count);
}

int mailbox_used_space_read(const char *home, int64_t *bytes, int64_t *count, int no_scan) {
  *bytes = *count = 0;
  std::string path = std::string(home) + "usedspace";
  // A held figure stands for the file this process wrote; once the file is
  // gone (the account removed, or the file deleted to have it counted
  // again) the figure goes too.
  bool exists = Sys_x_FileExists(path.c_str());
  if (exists && usage_held(home, bytes, count)) return 0;
  if (!exists) usage_forget(home);
  if (no_scan && !exists) return 0;
  LockedFile lf(path);
  if (!lf.file()) return err_fail(ERR_FILE_OPEN, home);
  unsigned char buf[16];
  if (lf.read(buf, 16)) {
    *bytes = static_cast<int64_t>(get_le(buf, 8));
    *count = static_cast<int64_t>(get_le(buf + 8, 8));
    return 0;
  }
  scan_stored(home, bytes, count);
  return usage_store(lf, home, *bytes, *count);
}

int mailbox_quota_check(const char *home, MailboxQuota *q, int no_scan) {
  if (int rc = mailbox_used_space_read(home, &q->used_bytes, &q->used_msgs, no_scan)) return rc;
  q->free_bytes = q->max_kb < 1 ? -1 : q->max_kb * 1024 - q->used_bytes;
  q->free_msgs = q->max_msgs < 1 ? -1 : q->max_msgs - q->used_msgs;
  if (q->max_kb >= 0 && q->used_bytes >= q->max_kb * 1024) return err_fail(ERR_MAILBOX_FULL);
  if (q->max_msgs >= 0 && q->used_msgs >= q->max_msgs) return err_fail(ERR_MAILBOX_FULL);
  return 0;
}

bool mailbox_quota_fits(const MailboxQuota *q, int64_t size) {
  if (q->max_kb >= 0 && q->used_bytes + size > q->max_kb * 1024) return false;
  if (q->max_msgs >= 0 && q->used_msgs + 1 > q->max_msgs) return false;
  return true;
}

uint32_t mailbox_next_message_id(const char *home, int peek) {
  std::string path = std::string(home) + "messageid";
  std::shared_ptr<Counter> counter = counter_for(path);
  std::lock_guard<std::mutex> hold(counter->mutex);
  BufFile *file = counter_file(*counter, path);
  if (!file || Sys_x_Lock(file, 1) != 0) {
    err_set(ERR_FILE_OPEN, home);
    return 0;
  }
  unsigned char buf[4];
  uint32_t next;
  if (read_exact(file, buf, 4)) {
    next = static_cast<uint32_t>(get_le(buf, 4)) + 1;
  } else {
    // No number stored yet: continue above every number already in use.
    // Files in tmp are deliveries in flight, numbered only as they are
    // renamed into place (by this very counter), so they are not counted.
    uint32_t highest = 0;
    int64_t count = 0;
    scan_highest(maildir_of(home).c_str(), "tmp", &highest, &count);
    next = (static_cast<int64_t>(highest) > count ? highest : static_cast<uint32_t>(count)) + 1;
  }
  bool written = true;
  if (!peek) {
    put_le(buf, next, 4);
    written = write_at_start(file, buf, 4);
  }
  (void)Sys_x_Unlock(file);
  if (!written) {
    err_set(ERR_FILE_WRITE, home);
    return 0;
  }
  return next;
}

int mailbox_number_stored_file(const char *home, BufFile *file, uint32_t *number) {
  *number = 0;
  MessagePreamble pre;
  if (Sys_x_Seek(file, 0, 0) != 0 ||
      Sys_x_Read(file, &pre, MAIL_PREAMBLE_SIZE) != MAIL_PREAMBLE_SIZE)
    return err_fail(ERR_FILE_READ, Sys_x_FilePath(file));
  if (!mail_preamble_shaped(&pre)) return 0;
  uint32_t next = mailbox_next_message_id(home, 0);
  if (next == 0) return err_get() ? err_get() : err_fail(ERR_FILE_OPEN, home);
  unsigned char bytes[4];
  mail_preamble_put_number(bytes, next);
  if (Sys_x_Seek(file, 1, 0) != 0 || Sys_x_Write(file, bytes, 4) != 4 ||
      !Sys_x_FlushWriteBuffer(file))
    return err_fail(ERR_FILE_WRITE, Sys_x_FilePath(file));
  *number = next;
  return 0;
}

int mailbox_record_last_access(const char *home, const char *ip_text, int protocol) {
  static const char *kNames[3] = {"POP3", "SMTP", "IMAP"};
  std::string path = std::string(home) + "lastaccess";
  BufFile *f = Sys_x_OpenWrite(path.c_str(), 1, 1);
  if (!f) return err_fail(ERR_FILE_CREATE, path.c_str());
  const char *ip = ip_text && *ip_text ? ip_text : "???.???.???.???";
  const char *proto = protocol >= 0 && protocol < 3 ? kNames[protocol] : kNames[0];
  Sys_x_Printf(f, "%s\t%lld000\t%s\n", ip, static_cast<long long>(Sys_x_NowMs() / 1000), proto);
  Sys_x_Close(f);
  return 0;
}

int mailbox_sendmail_freq_check(const char *home, uint32_t count, uint32_t seconds, int64_t now) {
  if (count < 1 || seconds < 1) return 0;
  std::string path = std::string(home) + "sendmail.freq";
  bool existed = Sys_x_FileExists(path.c_str());
  LockedFile lf(path);
  if (!lf.file()) return existed ? 1000000 : 0;
  unsigned char buf[12];
  uint32_t n = 1;
  int64_t start = now;
  if (lf.read(buf, 12)) {
    n = static_cast<uint32_t>(get_le(buf, 4));
    start = static_cast<int64_t>(get_le(buf + 4, 8));
    if (static_cast<int32_t>(now - start) > static_cast<int32_t>(seconds)) {
      start = now;
      n = 1;
    } else {
      n++;
    }
  }
  put_le(buf, n, 4);
  put_le(buf + 4, static_cast<uint64_t>(start), 8);
  (void)lf.write(buf, 12);
  return n > count ? static_cast<int>(n) : 0;
}

int mailbox_trace_append(const char *home, int kind, const char *text, const char *a,
                         const char *b, const char *c) {
  if (!text || !a || !b) return -1;
  std::string dir = std::string(home) + "trace";
  if (!Sys_x_IsDir(dir.c_str())) (void)Sys_x_MakeDir(dir.c_str());
  std::string path = dir + "/trace.log";
  char *handle = namedlock_lock(path.c_str(), 0);
  BufFile *f = Sys_x_OpenWrite(path.c_str(), 1, 0);
  if (f && Sys_x_Lock(f, 1) == 0) {
    Sys_x_Printf(f, "%d\t%s\t%lld\t%s\t%s\t%s\r\n", kind, text,
                 static_cast<long long>(Sys_x_NowMs() / 1000), a, b, c ? c : "");
  }
  Sys_x_Close(f);
  if (handle) (void)namedlock_unlock(handle, 0);
  return 0;
}

void mailbox_store_set_ops(const MailboxStoreOps *hooks) {
  g_store_hooks = hooks ? *hooks : MailboxStoreOps{};
}

const MailboxStoreOps &mailbox_store_ops() { return g_store_hooks; }

void mailstore_notify_add(const char *user, const char *domain, const char *name) {
  notify(0, user, domain, name, true);
}
void mailstore_notify_remove(const char *user, const char *domain, const char *name) {
  notify(1, user, domain, name, true);
}
void mailstore_notify_sent(const char *user, const char *domain, const char *rcpt) {
  notify(2, user, domain, rcpt, false);
}
