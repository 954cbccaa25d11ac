// Log channels: one daily file per server module, written either directly by
// the calling thread or (normally) queued and written by the channel's own
// writer thread; the message-detail channel carries records instead of
// lines; and the per-user access log in each account's home directory.
//
// Files are "<root>logs/<module>/<module><year>-<MM>-<DD>.log". A text line is
// "YYYY-MM-DD hh:mm:ss\t[<id hex>]\t[<LEVEL>]\t[<code>]\t<text>\r\n". Lines go
// to the kernel at once but are not fsynced per line.
//
// The level, the direct switch and the root come from the configuration: the
// core calls log_set_level, log_set_direct and Sys_x_SetRootDir (or
// log_set_root) at start-up and on reload.
//
// Note: <syslog.h> defines LOG_DEBUG; do not include it beside this header.
#pragma once

#include <cstdarg>
#include <cstdint>

struct LogChannel;

// Levels; any other value is written "MESSAGE".
enum LogLevel : int {
  LOG_ERROR = 1,
  LOG_MESSAGE = 2,
  LOG_LOWLEVEL = 3,
  LOG_DEBUG = 4,
};

// Module numbers of the 17 channels.
enum LogModule : int {
  LOG_MOD_SYSTEM = 0,
  LOG_MOD_SENDMAIL = 100,
  LOG_MOD_SMTP = 200,
  LOG_MOD_POP3 = 300,
  LOG_MOD_LOCALMAIL = 400,
  LOG_MOD_IMAP = 500,
  LOG_MOD_QUEUE = 600,
  LOG_MOD_POP3AGENT = 700,
  LOG_MOD_ANTIVIRUS = 800,
  LOG_MOD_ANTISPAM = 900,
  LOG_MOD_CTRL = 2000,
  LOG_MOD_MSGDETAIL = 3000,
  LOG_MOD_DISTRIBUTESERVER = 4000,
  LOG_MOD_DISTRIBUTECLIENT = 5000,
  LOG_MOD_XMPP = 6000,
  LOG_MOD_ARCHIVE = 7000,
  LOG_MOD_TCPSERVER = 8000,
};

inline constexpr int LOG_CHANNEL_COUNT = 17;
inline constexpr int LOG_KIND_TEXT = 0;
inline constexpr int LOG_KIND_MSGDETAIL = 1;
// Longest queued line (prefix and text) before the CRLF.
inline constexpr int LOG_LINE_MAX = 2047;

// ---- Configuration (set by the core). ----

// LOG_LEVEL: lines of a level above it are dropped (default 5, as the
// configuration's default).
void log_set_level(int level);
int log_level();
// SYS_LOG_DIRECTLY: non-zero writes each line in the calling thread.
void log_set_direct(int direct);
// Same as Sys_x_SetRootDir: the root under which "logs/" lies.
int log_set_root(const char *root);

// ---- Channels. ----

// The channel of a module number (0, 100, ... 8000, 3000 included); null for
// a number outside the table. The channels are process-wide and live until
// the process ends (the process-wide g_log_* channels).
LogChannel *log_channel_get(int module);
// Directory and file name of a module number ("DEFAULT" outside the table).
const char *log_module_name(int module);
// Readies a channel (mutex, queue, event); idempotent.
int log_channel_init(LogChannel *channel);
// (Re)opens today's file, creating the module directory (one level) when
// missing, and starts the writer thread after the first successful open.
// 0, or 1 when the directory or the file cannot be made.
int log_channel_open(LogChannel *channel);
// True when today's local date differs from the open file's.
bool log_channel_date_changed(LogChannel *channel);
// Start-up step: init and open every channel; returns how many failed to
// open (their lines are dropped until a later open succeeds).
int log_open_all();
// Writes out the queued items of every channel and waits until the writers
// are idle, at most seconds (for stop and tests). 0, or ERR_TIMEOUT.
int log_flush_all(int seconds);
// Flushes and closes a channel's file (the queue stays).
void log_channel_close(LogChannel *channel);

// ---- Writing. ----

// One line on a channel; nothing when the channel has no open file or the
// level is above log_level().
void log_write(LogChannel *channel, uint64_t id, int level, int code, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
void log_vwrite(LogChannel *channel, uint64_t id, int level, int code, const char *format,
                va_list args);
// The same for a ready text of length bytes (nothing for null or 0).
void log_write_text(LogChannel *channel, uint64_t id, int level, int code, const char *text,
                    int length);
// What the rest of the server calls: the channel of the module number (every
// number of the table except 3000; others log nothing), the 32-bit id
// widened with its sign. Returns 0, or 1 when the text cannot be formatted.
int log_module(int module, int id, int level, int code, const char *format, ...)
    __attribute__((format(printf, 5, 6)));
int log_vmodule(int module, int id, int level, int code, const char *format, va_list args);
// Queues a copy of a ready line (no prefix added). Nothing for null.
void log_channel_queue_text(LogChannel *channel, const char *text);

// One message-detail record on the msgdetail channel: the kind, the time of
// queuing, texts a..i and k cut to their widths (a, b, d..g 255; c 1023; h,
// i, k 24; null stays empty; CR, LF and TAB become blanks) and numbers j, l.
// The channel argument is ignored: records always go to msgdetail.
void log_message_detail(LogChannel *channel, int kind, const char *a, const char *b,
                        const char *c, const char *d, const char *e, const char *f,
                        const char *g, const char *h, const char *i, int j, const char *k,
                        int l);

// ---- Per-user access log. ----
//
// The account's home path comes from the accounts module (an upper layer):
// callers pass it in place of the user record.

// Opens "<home>logs/<user>@<domain><year>-<MM>-<DD>.log" (creating
// "<home>logs" when missing), tried three times 1 s apart. Null on failure.
// year is the full year, month 1-12.
struct BufFile;
BufFile *user_log_open(const char *home, const char *user, const char *domain, int year,
                       int month, int day);
// Writes "YYYY-MM-DD hh:mm:ss\t[SMTP|POP3|IMAP|NONE]\t<text>\r\n" (protocol
// 0, 1, 2, other) to today's file of the user. 0, or 1 for a null home or
// user or when the file cannot be opened. No level test, no queue.
int user_access_log_write(const char *home, const char *user, const char *domain, int protocol,
                          const char *format, ...) __attribute__((format(printf, 5, 6)));
