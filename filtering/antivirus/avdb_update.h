// The virus-database updater: keeps "main.cvd" and "daily.cvd" of the
// virus-database directory current from HTTP mirrors.
//
// A round reads the current versions from a DNS TXT record
// (AV_FRESHDB_DNSDATABASEINFO, fields "engine:main:daily:time:flags"), and
// for each database older than that version downloads the new file from a
// mirror (AV_FRESHDB_DATABASEMIRROR). Without a usable record (missing,
// broken, or older than three hours) the remote file's 512-byte header is
// fetched first and compared instead.
//
// Nothing downloaded is trusted before it is checked: the file goes to a
// temporary name in the directory that the engine loader ignores
// ("<name>.download"), under a size cap, from an HTTP 200 reply whose body
// matches its length; it must pass the library's signature check and carry
// a readable header with a version newer than the installed file (and not
// below the DNS version). Only then is it renamed over the old file (the
// directory synced) and the engine reloaded; the reload swaps engines only
// when the new one builds. Every failure deletes the temporary file and
// leaves the installed database and the running engine as they were.
#pragma once

#include <cstdint>
#include <string>

// Results. 0 and 1 are successes; 51 and above are failures.
enum AvdbResult : int {
  AVDB_UPDATED = 0,        // a newer file was installed
  AVDB_UP_TO_DATE = 1,     // nothing newer on offer
  AVDB_FAIL_LOCAL = 51,    // local problem (directory, rename)
  AVDB_FAIL_CONNECT = 52,  // the mirror cannot be reached
  AVDB_FAIL_DOWNLOAD = 54, // refused, short, over the cap, not verified
  AVDB_NO_MIRROR = 56,     // no mirror configured
  AVDB_FAIL_HEADER = 58,   // a broken database header
  AVDB_NOT_SYNCED = 59,    // the mirror serves an older file
};

// Version record fields as read from DNS; 0 when unknown.
struct AvdbVersions {
  std::string engine;  // recommended engine version text
  int main = 0;
  int daily = 0;
};

// What tests replace; null entries keep the defaults.
struct AvdbOps {
  // TXT text of name: 0 and a new text (Sys_x_Free), else the error. Default:
  // the server's resolver at SMTP_SMART_DNS_HOST.
  int (*query_txt)(const char *name, char **text_out);
  // The library's signature check of a downloaded database: 0 when it
  // passes, else a text for the log line "Verification: %s".
  const char *(*verify)(const char *path);
  // Rebuilds the engine after an install. Default av_engine_load.
  int (*reload)();
  // Pause between tries (seconds). Default: sleeps, ending early on stop.
  void (*sleep)(int seconds);
  int64_t (*now)();    // seconds since 1970; default the clock
  int64_t max_size;    // cap of one download in bytes; 0: 1 GiB
};
void avdb_set_ops(const AvdbOps *ops);

// Parses a version record; false (a "format error") when a field up to the
// time is missing or the time is no number. *record_time gets field 3.
bool avdb_parse_versions(const char *text, AvdbVersions *out, int64_t *record_time);

// One whole update (the update thread's action): logs the start, then tries
// the mirrors. The result code.
int avdb_update_run();
// The mirrors in order, each up to AV_FRESHDB_MAXATTEMPTS times 10 s apart
// on results 52, 54, 58 and 59. AVDB_NO_MIRROR without one.
int avdb_update_mirrors();
// One round against one mirror ("host" or "host:port").
int avdb_update_round(const char *mirror);
// One database file name ("main.cvd") of directory against mirror;
// dns_version 0 means unknown. *installed set when a file was put in place.
int avdb_update_database(const std::string &directory, const char *name, int dns_version,
                         const char *mirror, bool *installed);

// The update thread's hook: avdb_update_run with its result dropped.
void avdb_update_thread_action();
