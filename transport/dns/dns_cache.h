// The on-disk cache of A and MX answers: one file per name under
// "<root>dnscache/<a|mx>/<bucket>/<name>", shared by all threads through
// named locks, and a cleaner that deletes expired entries once a day.
//
// An entry holds two lines, the TTL ("%lu") and the answer text; it is fresh
// while the current time is at most the file's modification time plus the
// TTL. The bucket is the djb2 hash of the lower-cased name modulo the bucket
// count (the smallest prime at or above the size given at set-up). The lock
// name of an entry is its path without the root.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest entry path.
inline constexpr size_t DNS_CACHE_PATH_SIZE = 260;
// Bucket count asked for by the server's start-up.
inline constexpr int DNS_CACHE_SIZE = 101;

// Start-up step "start  to load dns cache": dns_cache_init(DNS_CACHE_SIZE)
// under the server root.
int dns_cache_setup();
// Computes the bucket count and creates the directories that are missing
// under root (ending in '/'): "dnscache/", "dnscache/a/<n>/",
// "dnscache/mx/<n>/". 0, or the directory error.
int dns_cache_init_at(const char *root, int size);
int dns_cache_init(int size);
// The bucket count in force (0 before set-up).
int dns_cache_buckets();
// The smallest prime at or above size (sizes of 3 or less as they are).
int dns_cache_bucket_count(int size);

// The entry path of name for type word "a" or "mx" into buffer (size
// bytes). 0, or ERR_DNS_NAME_RECORD for a name that fails dns_name_valid,
// ERR_FILE_CREATE when the cache is not set up or the path does not fit.
int dns_cache_entry_path(const char *name, const char *type_word, char *buffer, size_t size);

// Type 1 or 15: 0 with a new copy of the answer (Sys_x_Free) in *text_out;
// ERR_DNS_CACHE_EXPIRED for a stale entry, ERR_DNS_CACHE_FORMAT for one that
// cannot be read, ERR_FILE_OPEN when it cannot be opened, the lock or stat
// error when there is none.
[[nodiscard]] int dns_cache_get(int type, const char *name, char **text_out);
// Writes the entry, replacing an older one (a whole new file renamed into
// place, so a reader never sees half of it). 0, or ERR_FILE_CREATE.
int dns_cache_put(int type, const char *name, const char *text, uint32_t ttl);
// 0 when the entry at path is fresh; ERR_DNS_CACHE_EXPIRED when expired and
// ERR_DNS_CACHE_FORMAT when unreadable, deleting the file first when
// delete_stale is set. Takes the entry's shared lock.
int dns_cache_check_entry(const char *path, bool delete_stale);

// One pass of the cleaner over every bucket: the number of files deleted.
int dns_cache_clean();
// Start step "Starting DNS Cache cleaning thread": the cleaner thread (first
// pass after 240 s, then daily, until the server stops).
int dns_cache_cleaner_start();
