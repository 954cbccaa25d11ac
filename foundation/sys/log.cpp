// The 17 log channels, their writer threads, the message-detail records and
// the per-user access log.
//
// A channel owns today's BufFile, a queue of ready lines and one writer
// thread that drains it; every file write happens under the channel mutex, in
// queued and direct mode alike. The channels are made once and never freed:
// their writer threads run until the process ends, so the records must
// outlive every static destructor.
#include "foundation/sys/log.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/clock.h"

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

// State of one channel. The two atomics are also read without the mutex: has_file lets wanted()
// refuse a line cheaply, and writer_started tells whether a thread exists to drain the queue.
struct LogChannel {
  int module = 0;
  int kind = LOG_KIND_TEXT;
  const char *name = "";
  std::mutex mutex;  // guards everything below
  std::condition_variable ready;  // the queue is not empty
  std::condition_variable idle;   // the queue is empty and nothing in hand
  BufFile *file = nullptr;
  std::atomic<bool> has_file{false};
  // The day starts at 0, which no real date has, so a channel that was never opened counts as
  // having a changed date.
  int year = 0, month = 0, day = 0;  // of the open file (tm fields)
  std::deque<std::string> queue;
  // True while the writer holds a popped line with the mutex released. Without it log_flush_all
  // would see an empty queue and return before that line reached the file.
  bool in_hand = false;
  std::atomic<bool> writer_started{false};
};

namespace {

struct ChannelSpec {
  int module;
  const char *name;
  int kind;
};

// The name serves as both directory and file name prefix. Keep the row count equal to
// LOG_CHANNEL_COUNT: a missing row would be zero-filled, giving module 0 and a null name.
const ChannelSpec kChannels[LOG_CHANNEL_COUNT] = {
    {LOG_MOD_SYSTEM, "system", LOG_KIND_TEXT},
    {LOG_MOD_SENDMAIL, "sendmail", LOG_KIND_TEXT},
    {LOG_MOD_SMTP, "smtp", LOG_KIND_TEXT},
    {LOG_MOD_POP3, "pop3", LOG_KIND_TEXT},
    {LOG_MOD_LOCALMAIL, "localmail", LOG_KIND_TEXT},
    {LOG_MOD_IMAP, "imap", LOG_KIND_TEXT},
    {LOG_MOD_QUEUE, "queue", LOG_KIND_TEXT},
    {LOG_MOD_POP3AGENT, "pop3agent", LOG_KIND_TEXT},
    {LOG_MOD_ANTIVIRUS, "antivirus", LOG_KIND_TEXT},
    {LOG_MOD_ANTISPAM, "antispam", LOG_KIND_TEXT},
    {LOG_MOD_CTRL, "ctrl", LOG_KIND_TEXT},
    {LOG_MOD_MSGDETAIL, "msgdetail", LOG_KIND_MSGDETAIL},
    {LOG_MOD_DISTRIBUTESERVER, "distributeserver", LOG_KIND_TEXT},
    {LOG_MOD_DISTRIBUTECLIENT, "distributeclient", LOG_KIND_TEXT},
    {LOG_MOD_XMPP, "xmpp", LOG_KIND_TEXT},
    {LOG_MOD_ARCHIVE, "archive", LOG_KIND_TEXT},
    {LOG_MOD_TCPSERVER, "tcpserver", LOG_KIND_TEXT},
};

// The process-wide channels (g_log_system ... g_log_tcpserver), set up on
// first use and deliberately never destroyed.
LogChannel *channels() {
  // The language runs a static initialiser once even when several threads arrive together, so
  // first use needs no lock.
  static LogChannel *table = [] {
    auto *t = new LogChannel[LOG_CHANNEL_COUNT];
    for (int i = 0; i < LOG_CHANNEL_COUNT; ++i) {
      t[i].module = kChannels[i].module;
      t[i].name = kChannels[i].name;
      t[i].kind = kChannels[i].kind;
    }
    return t;
  }();
  return table;
}

// The default 5 lies above LOG_DEBUG (4), so every named level passes until the configuration sets
// another.
std::atomic<int> g_log_level{5};
std::atomic<bool> g_log_direct{false};


// Goes through clock_now, so a replaced clock governs line stamps, file names and the change of
// day alike.
struct tm local_now() {
  struct tm t;
  Sys_x_LocalTime(clock_now(), &t);
  return t;
}

const char *level_name(int level) {
  switch (level) {
    case LOG_ERROR: return "ERROR";
    case LOG_LOWLEVEL: return "LOWLEVEL";
    case LOG_DEBUG: return "DEBUG";
    default: return "MESSAGE";
  }
}

// A field may not break the line or the record apart.
void blank_controls(std::string &text) {
  for (char &c : text)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
}

// Formats in two passes: the first only measures, the second writes. The first pass uses a copy
// because vsnprintf uses up its va_list. "%s=%d" with "n" and 7 measures 3, gets 4 bytes for the
// closing NUL and is trimmed back to 3. On a format error ok is false and the text empty.
std::string vformat(const char *format, va_list args, bool *ok) {
  va_list copy;
  va_copy(copy, args);
  int len = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (len < 0) {
    *ok = false;
    return {};
  }
  std::string text(size_t(len) + 1, '\0');
  vsnprintf(text.data(), text.size(), format, args);
  text.resize(size_t(len));
  *ok = true;
  return text;
}

// With a four-digit year the longest prefix is 64 characters (16 hex digits, LOWLEVEL, an
// 11-character code), well within the buffer.
std::string line_prefix(uint64_t id, int level, int code) {
  struct tm t = local_now();
  char prefix[128];
  snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d\t[%" PRIX64 "]\t[%s]\t[%d]\t",
           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, id,
           level_name(level), code);
  return prefix;
}

// A quick test without the mutex, made before any formatting. The file may still be closed before
// the line is written, so write_line_locked checks again.
bool wanted(LogChannel *channel, int level) {
  return channel && channel->has_file.load() && level <= g_log_level.load();
}

// Writes one ready line and its CRLF under the channel mutex (held by the
// caller) and hands it to the kernel; no fsync per line.
void write_line_locked(LogChannel *channel, const std::string &line) {
  // Reached without a file when the channel was closed or a reopen failed after the line was
  // accepted; the line is then dropped.
  if (!channel->file) return;
  Sys_x_Write(channel->file, line.data(), int(line.size()));
  Sys_x_Write(channel->file, "\r\n", 2);
  Sys_x_FlushWriteBuffer(channel->file);
}

// Writes a line in the calling thread, reopening the file on a new day.
void write_direct(LogChannel *channel, const std::string &line) {
  // Both calls take the channel mutex themselves, and std::mutex is not recursive, so they must
  // come before the guard.
  if (log_channel_date_changed(channel)) log_channel_open(channel);
  std::lock_guard<std::mutex> guard(channel->mutex);
  write_line_locked(channel, line);
}

// One round of the writer: drains the queue; the message-detail channel
// waits up to twice 3 s for more records while the round is small.
void flush_queue(LogChannel *channel) {
  std::unique_lock<std::mutex> lock(channel->mutex);
  // The wait releases the mutex. After 60 s without a line the round ends empty and writer_thread
  // starts the next one.
  if (!channel->ready.wait_for(lock, std::chrono::seconds(60),
                               [&] { return !channel->queue.empty(); }))
    return;
  int written = 0;
  int sleeps = 0;
  for (;;) {
    while (!channel->queue.empty()) {
      std::string line = std::move(channel->queue.front());
      channel->queue.pop_front();
      channel->in_hand = true;
      // The mutex is released because the date check and the reopen lock it themselves; meanwhile
      // other threads can go on queuing. The date is checked for each line, so a backlog that
      // spans midnight moves to the new file at the first line written after it.
      lock.unlock();
      if (log_channel_date_changed(channel)) log_channel_open(channel);
      lock.lock();
      write_line_locked(channel, line);
      channel->in_hand = false;
      ++written;
    }
    // Signalled with the mutex held, the queue empty and nothing in hand, which is what
    // log_flush_all waits for. It comes before the sleep below, so a flush need not sit out the 3
    // s.
    channel->idle.notify_all();
    // A text channel ends its round here. For message details, 50 records, a sleep, 20 more, a
    // second sleep and 5 more make one round of 75, ended by the sleep count; 200 records at once
    // end it without a sleep.
    if (channel->kind != LOG_KIND_MSGDETAIL || written >= 200 || sleeps >= 2) return;
    ++sleeps;
    // Holding the mutex through the sleep would block every thread that queues a record.
    lock.unlock();
    Sys_x_Sleep(3);
    lock.lock();
    if (channel->queue.empty()) return;
  }
}

int writer_thread(void *argument) {
  auto *channel = static_cast<LogChannel *>(argument);
  for (;;) flush_queue(channel);
  return 0;
}

void start_writer(LogChannel *channel) {
  bool expected = false;
  // The exchange lets one caller through, so a channel never gets two writers. Later opens,
  // including the daily one made by the writer itself, return here.
  if (!channel->writer_started.compare_exchange_strong(expected, true)) return;
  SysHandle thread = Sys_x_CreateThread(writer_thread, channel);
  if (!thread) {
    // Clearing the flag lets the next successful open try again.
    channel->writer_started = false;
    return;
  }
  Sys_x_CloseThread(thread, 0);
}

void queue_line(LogChannel *channel, std::string line) {
  std::lock_guard<std::mutex> guard(channel->mutex);
  channel->queue.push_back(std::move(line));
  // Waking one thread is enough, since the channel's single writer is the only one that waits on
  // ready.
  channel->ready.notify_one();
}

// Copies text cut to width bytes; null stays empty.
std::string field(const char *text, size_t width) {
  if (!text) return {};
  std::string s(text, strnlen(text, width));
  blank_controls(s);
  return s;
}

}  // namespace

void log_set_level(int level) { g_log_level = level; }
int log_level() { return g_log_level.load(); }
void log_set_direct(int direct) { g_log_direct = direct != 0; }
int log_set_root(const char *root) { return Sys_x_SetRootDir(root); }

LogChannel *log_channel_get(int module) {
  LogChannel *table = channels();
  for (int i = 0; i < LOG_CHANNEL_COUNT; ++i)
    if (table[i].module == module) return &table[i];
  return nullptr;
}

const char *log_module_name(int module) {
  // Reads the constant table, so asking for a name does not set up the channels.
  for (const auto &spec : kChannels)
    if (spec.module == module) return spec.name;
  return "DEFAULT";
}

int log_channel_init(LogChannel *channel) { return channel ? 0 : -1; }

int log_channel_open(LogChannel *channel) {
  if (!channel) return 1;
  {
    std::lock_guard<std::mutex> guard(channel->mutex);
    // The old file goes first, so each failure return below leaves the channel without a file and
    // wanted() refuses new lines until an open succeeds.
    if (channel->file) {
      Sys_x_Close(channel->file);
      channel->file = nullptr;
      channel->has_file = false;
    }
    char root[SYS_MAX_PATH];
    if (Sys_x_GetRootDir(root, sizeof root) != 0 || !root[0]) return 1;
    struct tm t = local_now();
    // The "logs" directory is made here too when set-up has not made it.
    std::string logs = std::string(root) + "logs";
    // The result is not tested here: if "logs" is still missing, making the module directory fails
    // next and returns 1.
    if (!Sys_x_IsDir(logs.c_str())) Sys_x_MakeDir(logs.c_str());
    std::string dir = logs + "/" + channel->name;
    if (!Sys_x_IsDir(dir.c_str()) && Sys_x_MakeDir(dir.c_str()) != 0) return 1;
    char name[64];
    snprintf(name, sizeof name, "%d-%02d-%02d.log", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    std::string path = dir + "/" + channel->name + name;
    channel->file = Sys_x_OpenWrite(path.c_str(), 1, 0);
    if (!channel->file) return 1;
    // The date is stored only after a successful open. After a failed one the old date stays, so
    // the writer tries the open again for the next line it takes from the queue.
    channel->year = t.tm_year;
    channel->month = t.tm_mon;
    channel->day = t.tm_mday;
    channel->has_file = true;
  }
  start_writer(channel);
  return 0;
}

bool log_channel_date_changed(LogChannel *channel) {
  if (!channel) return false;
  struct tm t = local_now();
  std::lock_guard<std::mutex> guard(channel->mutex);
  return t.tm_year != channel->year || t.tm_mon != channel->month || t.tm_mday != channel->day;
}

int log_open_all() {
  int failed = 0;
  LogChannel *table = channels();
  for (int i = 0; i < LOG_CHANNEL_COUNT; ++i) {
    log_channel_init(&table[i]);
    // A failure does not stop the loop; the remaining channels are still opened.
    if (log_channel_open(&table[i]) != 0) ++failed;
  }
  return failed;
}

int log_flush_all(int seconds) {
  // One deadline is shared by the channels, so the whole call waits about the given seconds, not
  // that long for each of the 17.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  LogChannel *table = channels();
  for (int i = 0; i < LOG_CHANNEL_COUNT; ++i) {
    LogChannel &channel = table[i];
    std::unique_lock<std::mutex> lock(channel.mutex);
    // Without a writer nobody would signal idle, and the wait could only time out.
    if (!channel.writer_started.load()) continue;
    if (!channel.idle.wait_until(lock, until,
                                 [&] { return channel.queue.empty() && !channel.in_hand; }))
      return err_fail(ERR_TIMEOUT, "log flush");
  }
  return 0;
}

void log_channel_close(LogChannel *channel) {
  if (!channel) return;
  std::lock_guard<std::mutex> guard(channel->mutex);
  if (channel->file) {
    Sys_x_Flush(channel->file);
    Sys_x_Close(channel->file);
    channel->file = nullptr;
  }
  // The writer thread and the stored date stay as they are, so a later log_channel_open carries on
  // with the same thread.
  channel->has_file = false;
}

void log_vwrite(LogChannel *channel, uint64_t id, int level, int code, const char *format,
                va_list args) {
  if (!wanted(channel, level) || !format) return;
  bool ok;
  std::string text = vformat(format, args, &ok);
  if (!ok) return;
  // Only the text is cleaned, before the prefix is added, because the tabs in the prefix separate
  // the columns.
  blank_controls(text);
  std::string line = line_prefix(id, level, code);
  line += text;
  if (g_log_direct.load()) {
    write_direct(channel, line);
    return;
  }
  // The limit counts the prefix too: after a prefix of 36 characters, 2011 of text remain. Direct
  // lines have already left above, uncut.
  if (line.size() > size_t(LOG_LINE_MAX)) line.resize(LOG_LINE_MAX);
  queue_line(channel, std::move(line));
}

void log_write(LogChannel *channel, uint64_t id, int level, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vwrite(channel, id, level, code, format, args);
  va_end(args);
}

void log_write_text(LogChannel *channel, uint64_t id, int level, int code, const char *text,
                    int length) {
  if (!text || length <= 0) return;
  std::string body(text, strnlen(text, size_t(length)));
  // The text goes through "%s", so a percent sign in it is not taken for a format.
  log_write(channel, id, level, code, "%s", body.c_str());
}

int log_vmodule(int module, int id, int level, int code, const char *format, va_list args) {
  if (module == LOG_MOD_MSGDETAIL) return 0;
  LogChannel *channel = log_channel_get(module);
  if (!wanted(channel, level)) return 0;
  bool ok;
  // Formatted here and passed on as "%s" because log_vwrite has no way to report a format error,
  // which this function returns as 1. A null format gives an empty text, where log_vwrite would
  // write nothing.
  std::string text = vformat(format ? format : "", args, &ok);
  if (!ok) return 1;
  // The sign survives the widening: id -1 is printed as sixteen F digits.
  log_write(channel, uint64_t(int64_t(id)), level, code, "%s", text.c_str());
  return 0;
}

int log_module(int module, int id, int level, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int rc = log_vmodule(module, id, level, code, format, args);
  va_end(args);
  return rc;
}

void log_channel_queue_text(LogChannel *channel, const char *text) {
  if (!channel || !text) return;
  // Neither the level nor an open file is tested here, and control characters stay as given.
  queue_line(channel, text);
}

void log_message_detail(LogChannel *, int kind, const char *a, const char *b, const char *c,
                        const char *d, const char *e, const char *f, const char *g,
                        const char *h, const char *i, int j, const char *k, int l) {
  LogChannel *channel = log_channel_get(LOG_MOD_MSGDETAIL);
  // Without a writer nothing would ever drain the records.
  if (!channel->writer_started.load()) return;
  int32_t queued = int32_t(uint32_t(uint64_t(clock_now())));
  // The record has 14 tab-separated columns: kind, time, nine texts, j, k and l. field() blanks
  // tabs inside a text and a null leaves its column empty, so the positions never shift.
  std::string line = std::to_string(kind) + "\t" + std::to_string(queued);
  for (const std::string &s :
       {field(a, 255), field(b, 255), field(c, 1023), field(d, 255), field(e, 255),
        field(f, 255), field(g, 255), field(h, 24), field(i, 24)})
    line += "\t" + s;
  line += "\t" + std::to_string(j) + "\t" + field(k, 24) + "\t" + std::to_string(l);
  queue_line(channel, std::move(line));
}

BufFile *user_log_open(const char *home, const char *user, const char *domain, int year,
                       int month, int day) {
  if (!home || !*home || !user || !domain) return nullptr;
  // The names become one file name: no separator may lead elsewhere.
  if (strchr(user, '/') || strchr(domain, '/')) return nullptr;
  std::string dir = home;
  // back() needs a non-empty string, which the test of home above ensures.
  if (dir.back() != '/') dir += '/';
  dir += "logs";
  if (!Sys_x_IsDir(dir.c_str()) && Sys_x_MakeDir(dir.c_str()) != 0) return nullptr;
  char date[48];
  snprintf(date, sizeof date, "%d-%02d-%02d.log", year, month, day);
  std::string path = dir + "/" + user + "@" + domain + date;
  // The sleep comes before the second and third attempts only, so a lasting failure holds the
  // calling thread for about 2 s.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt) Sys_x_Sleep(1);
    if (BufFile *file = Sys_x_OpenWrite(path.c_str(), 1, 0)) return file;
  }
  return nullptr;
}

int user_access_log_write(const char *home, const char *user, const char *domain, int protocol,
                          const char *format, ...) {
  if (!home || !user) return 1;
  struct tm t = local_now();
  BufFile *file =
      user_log_open(home, user, domain ? domain : "", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  if (!file) return 1;
  static const char *const kProtocols[] = {"SMTP", "POP3", "IMAP"};
  // The range is tested before the index is used; -1 and 7 both give "NONE".
  const char *name = protocol >= 0 && protocol <= 2 ? kProtocols[protocol] : "NONE";
  va_list args;
  va_start(args, format);
  bool ok;
  std::string text = vformat(format ? format : "", args, &ok);
  va_end(args);
  blank_controls(text);
  // The stamp uses the same t as the file name, so a line's date agrees with its file even when
  // midnight falls in between.
  Sys_x_Printf(file, "%04d-%02d-%02d %02d:%02d:%02d\t[%s]\t%s\r\n", t.tm_year + 1900,
               t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, name, text.c_str());
  Sys_x_Close(file);
  return 0;
}
