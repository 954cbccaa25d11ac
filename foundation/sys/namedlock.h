// Named locks: exclusive and shared holds on any text name (compared without
// regard to case), for resources with a name but no object of their own (a
// mailbox path, a DNS cache entry, a LOCALMAIL drop file).
//
// One process-wide table, `g_named_locks`, of 37 buckets; a waiter sleeps on
// its bucket's semaphore until a hold in that bucket ends. Holds are not tied
// to threads: whoever has the handle may end the hold.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int NAMEDLOCK_BUCKETS = 37;

// The djb2 variant used for the buckets and the drop-file claim: h = seed;
// for each byte h = (h * 33) ^ (byte as signed 8-bit widened), 32-bit unsigned.
uint32_t hash_djb2(const void *bytes, size_t n, uint32_t seed);

// Creates the table (at server set-up). 0, or the error (what was made is
// closed again).
int namedlock_init();
// Takes name exclusively, waiting while anybody holds it. t: seconds for each
// wait on the table and the bucket, 0 or less without limit. Returns the
// handle (a new copy of the name) for namedlock_unlock, null on failure
// (ERR_TIMEOUT when a wait ran out).
[[nodiscard]] char *namedlock_lock(const char *name, int t);
// Takes a shared hold, waiting while an exclusive holder exists.
[[nodiscard]] char *namedlock_lock_shared(const char *name, int t);
// Ends an exclusive / one shared hold. 0, ERR_UNLOCK_NOT_LOCKED when the name
// is not held that way, ERR_LOCK_ENTRY_NOT_FOUND, or the table-mutex
// failure. The handle is freed once the table mutex was taken.
int namedlock_unlock(char *handle, int t);
int namedlock_unlock_shared(char *handle, int t);
// Frees every hold and the table (at server stop).
void namedlock_shutdown();
