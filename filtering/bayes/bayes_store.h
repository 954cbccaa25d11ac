// The Bayesian word store: an SQLite database of token records (spam and
// ham counts per token) with a byte-order marker and the counts of trained
// spam and ham messages.
//
// Table "qzfilter" (key BLOB PRIMARY KEY, value BLOB) with index "qzidx".
// A token's value is its spam count and ham count as 32-bit numbers (and a
// date when one was stored, which is kept); ".ENDIAN32" holds 0x01020304
// twice in the byte order of the machine that created the file, and a store
// whose marker reads reversed is read and written byte-swapped.
//
// Every statement is prepared once with bound values. A training updates
// the token counts and the message counts in one transaction; when SQLite
// reports the database busy the transaction is rolled back and run again
// whole after a short random pause, so a retry never counts twice.
#pragma once

#include <cstdint>

struct BayesStore;
struct TokenHash;

// Count flags of bayes_store_update_counts.
inline constexpr int BAYES_ADD_SPAM = 4;
inline constexpr int BAYES_ADD_HAM = 8;
inline constexpr int BAYES_REMOVE_SPAM = 16;
inline constexpr int BAYES_REMOVE_HAM = 32;

// Results of the record operations.
inline constexpr int BAYES_FOUND = 0;
inline constexpr int BAYES_NOT_FOUND = 1;
inline constexpr int BAYES_BUSY = -2;

struct BayesCounts {
  uint32_t spam = 0;
  uint32_t ham = 0;
};

// Opens (and, unless read_only, creates) the store at path. Null after a
// logged failure: the file cannot be opened, is no store, or has an
// unknown byte-order marker.
[[nodiscard]] BayesStore *bayes_store_open(const char *path, int read_only);
// Finalizes the statements and closes the connection; null-safe.
void bayes_store_close(BayesStore *store);
// True when the file uses the other byte order.
bool bayes_store_foreign(const BayesStore *store);

// One token's counts: BAYES_FOUND, BAYES_NOT_FOUND (counts 0), BAYES_BUSY,
// or an SQLite error code (logged).
int bayes_store_get(BayesStore *store, const char *key, int length, BayesCounts *out);
// The trained message counts.
int bayes_store_get_messages(BayesStore *store, BayesCounts *out);

// Adds hash's token counts to the count flags choose (one of the ADD flags
// raised, one of the REMOVE flags lowered, never below 0), and messages to
// the message counts (0 when the hash holds no tokens), in one transaction.
// Busy: rolled back and retried whole, up to 60 times with pauses of 4 to
// 1000 ms. 0; BAYES_BUSY when it stayed busy; an SQLite error (logged).
int bayes_store_update_counts(BayesStore *store, int flags, TokenHash *hash, int messages);

// Reverses the bytes of v (foreign stores).
uint32_t bayes_swap32(uint32_t v);

// What tests replace: the pause between attempts (milliseconds).
struct BayesStoreOps {
  void (*pause_ms)(int milliseconds);
};
void bayes_store_set_ops(const BayesStoreOps *ops);
