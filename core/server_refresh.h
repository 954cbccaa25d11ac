// The configuration refresh thread and the update thread.
//
// `server_refresh_thread` looks every 5 s at each file that set-up loaded
// and loads again every file that changed: its nanosecond modification
// time or its size differs from the stamp taken when it was last read, so a
// file rewritten within one second is still seen. A file whose read or
// parse fails keeps its old stamp and is tried again on the next pass (the
// old object stays in force meanwhile); a file that is missing is skipped.
//
// `server_update_thread` starts, at most once per configured period, the
// anti-spam rule download and the virus-database update that the layers
// above install.
#pragma once

#include <cstdint>

// What the refresh and update passes ask of the layers above the core.
// Null entries are skipped.
struct ServerRefreshOps {
  // Thread-pool sizes after server.xml was reloaded (MAX_SMTP_THREADS,
  // MAX_POP3_THREADS, MAX_IMAP4_THREADS).
  void (*resize_smtp_pool)(int count);
  void (*resize_pop3_pool)(int count);
  void (*resize_imap4_pool)(int count);
  // The public address book was reloaded (the XMPP rosters take it again).
  void (*address_book_reloaded)();
  // The anti-spam lists reload their own files (greylist white list,
  // content lists, intent files, black, white and spam IP lists).
  void (*reload_spam_lists)();
  // The update thread's actions.
  void (*antispam_rule_download)();
  void (*virus_database_update)();
};
void server_refresh_set_ops(const ServerRefreshOps *ops);

struct ServerRefresh;

// A watcher of the files under root (ending in '/') with their current
// stamps. Free with server_refresh_free.
[[nodiscard]] ServerRefresh *server_refresh_new(const char *root);
void server_refresh_free(ServerRefresh *refresh);
// One pass: reloads every watched file that changed. Returns how many were
// reloaded.
int server_refresh_pass(ServerRefresh *refresh);

// Start-up step "Starting refresh thread": the refresh thread on the
// server root, below normal priority, until a stop is requested. 0 or
// ERR_MEMORY.
[[nodiscard]] int server_refresh_start();
// Waits for the refresh thread to end (it sees the server stop) and closes it.
void server_refresh_stop();
// Start-up step "Starting Spam/VirusDB auto-update thread": its first pass
// comes after 300 s (CORVANE_UPDATE_FIRST_WAIT, seconds up to 300, shortens
// that wait for tests of the running server), then hourly. 0 or ERR_MEMORY.
[[nodiscard]] int server_update_start();
// Waits for the update thread to end and closes it.
void server_update_stop();

// One decision of the update thread at now (seconds): runs each action
// whose period (AS_SA_UPGRADE_INTERVAL days, AV_FRESHDB_CHECKS hours) is
// above 0 and has passed since *last_rules / *last_virus, recording now.
void server_update_pass(int64_t now, int64_t *last_rules, int64_t *last_virus);
