// The greylist: the first attempt of a new (client IP, sender, recipient)
// triple is refused for a while, and the same triple is taken once it
// comes back after the block time. A client IP that got through once joins
// the automatic white list (conf/greylist/greylist_wl.rle, one IP per line,
// only ever appended to) and skips the greylist from then on. A cleaner
// thread drops, hourly, the triples that passed and those never retried
// within the timeout. Keys and white-list entries compare ignoring case.
// The waits read clock_now(), so tests can move time.
#pragma once

struct Greylist;

// A new empty greylist (greylist_free). Null when memory runs out.
Greylist *greylist_new();
// Stops its cleaner (waiting for it) and frees it.
void greylist_free(Greylist *list);
// The server's greylist, made on first use.
Greylist *greylist_global();

// Uses directory for the white-list file (created when missing) and loads
// the file. 0; ERR_FILE_CREATE (recorded) when the directory cannot be made.
[[nodiscard]] int greylist_whitelist_open(Greylist *list, const char *directory);
// Loads the white-list file when it changed since it was last read or
// written: 0 loaded (or no file yet), 1 unchanged, unreadable or no
// directory opened. The old white list stays until a new one is read.
int greylist_whitelist_reload(Greylist *list);
// True when the IP text is on the white list.
bool greylist_whitelist_contains(Greylist *list, const char *ip);

// The greylist step for one triple (a null sender counts as empty): 1 when
// it may pass (seen first more than block_seconds ago: the IP joins the
// white list and the triple is forgotten), 0 when it is refused (first
// attempt, or a retry too soon, which keeps the first-seen time). A null
// IP or recipient is refused.
int greylist_check(Greylist *list, const char *ip, const char *sender, const char *recipient,
                   int block_seconds);
// Drops every triple that passed or was first seen more than
// timeout_seconds ago.
void greylist_expire(Greylist *list, int timeout_seconds);
// Triples waiting (for tests and the control server).
int greylist_pending_count(Greylist *list);

// Starts the cleaner thread: greylist_expire with AS_GREYLIST_TIMEOUT_TIME,
// then every hour until greylist_clean_stop or the server's stop request.
// 0, or ERR_BEGIN_THREAD (recorded). Starting twice starts one thread.
[[nodiscard]] int greylist_clean_start(Greylist *list);
void greylist_clean_stop(Greylist *list);
