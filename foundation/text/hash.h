// HashTable: a chained hash map of untyped keys and values.
//
// Bucket counts come from a fixed table of sizes. The table grows on insert
// when more than 70 % full and shrinks on remove when less than 5 % full
// (never below its initial size, never with HASH_FIXED); every resize
// moves all entries at once, so every entry stays reachable.
#pragma once

#include "foundation/text/cont.h"

#include <cstddef>

// Rehash at once on resize (every resize does).
inline constexpr int HASH_REHASH_NOW = 8;
// Never resize.
inline constexpr int HASH_FIXED = 16;
// The table refuses to take HASH_REHASH_NOW later.
inline constexpr int HASH_NO_REHASH_NOW = 64;

// Hash value of a key; any int (made non-negative for the bucket).
using HashFunc = int (*)(const void *key);

struct HashEntry {
  void *key;
  void *value;
  unsigned hash;  // made non-negative: absolute value, INT_MIN as 2^31
  HashEntry *next;
};

struct HashTable {
  HashEntry **buckets;
  size_t bucket_count;
  size_t count;
  int flags;
  HashFunc hash;
  ContCompare compare;  // 0 means equal
  ContCopy key_copy;
  ContCopy value_copy;
  ContFree key_free;
  ContFree value_free;
  size_t initial_size;
  int min_load;  // percent
  int max_load;  // percent
};

// Smallest table size not below n; above 9830393 that size doubled plus
// one until not below n.
size_t hash_size_for(size_t n);

// A new table of hash_size_for(initial_size) buckets, load limits 5 % and
// 70 %. Null for a negative size, null hash or compare, or when memory runs
// out. Free with hash_destroy.
[[nodiscard]] HashTable *hash_create(int flags, int initial_size, HashFunc hash,
                                     ContCompare compare, ContCopy key_copy, ContFree key_free,
                                     ContCopy value_copy, ContFree value_free);

// Inserts key with value, growing first when needed. Without CONT_MULTI an
// existing key is updated: with CONT_OWN the old key and value are freed and
// it takes the new key and value (copied with CONT_COPY); without CONT_OWN
// only the value is replaced (copied with CONT_COPY). A new key, or any key
// of a CONT_MULTI table, gets a new entry at the end of its chain. Returns
// the stored value; null for null arguments, when memory runs out or a copy
// fails.
void *hash_insert(HashTable *table, void *key, void *value);

// Without CONT_MULTI the value of the key, or null. With CONT_MULTI a new
// ValueList (table's flags, value copy and free) of all values of the key
// in insertion order, or null when absent; the caller frees it with
// vlist_free. Null for a null table or key.
void *hash_find(const HashTable *table, const void *key);
// True when key is present; false for null arguments.
bool hash_contains(const HashTable *table, const void *key);
// Removes the key's entry (all its entries with CONT_MULTI), freeing key and
// value only with CONT_OWN, shrinks when needed, and returns the value of
// the last entry removed (freed already with CONT_OWN: only test it); null
// when absent.
void *hash_remove(HashTable *table, const void *key);
// The same, freeing keys and values with the table's functions. True when
// something was removed.
bool hash_remove_free(HashTable *table, const void *key);

// New array (Sys_x_Free) of the keys, or values, of all entries (count
// elements, not terminated). hash_values gives null for an empty table;
// both give null for a null table or when memory runs out.
[[nodiscard]] void **hash_keys(const HashTable *table);
[[nodiscard]] void **hash_values(const HashTable *table);
// Entry count; 0 for null.
size_t hash_count(const HashTable *table);
// Adds flags. -1 (and no change) when HASH_REHASH_NOW is asked of a table
// holding HASH_NO_REHASH_NOW, or for a null table; else 0.
int hash_add_flags(HashTable *table, int flags);

// Frees every entry (keys and values with the stored functions when CONT_OWN
// is set), the buckets and the table; null-safe.
void hash_destroy(HashTable *table);
// Frees all entries calling the given functions (either may be null), then
// the buckets and the table; null-safe.
void hash_destroy_with(HashTable *table, ContFree key_free, ContFree value_free);
// Sets CONT_OWN and destroys with the stored functions.
void hash_destroy_free(HashTable *table);

// Hash of a name ignoring ASCII case: h = 1, then h = h * 1000000001 + c for
// each byte (lower-case letters as upper case, c a signed byte) in 32-bit
// arithmetic. 0 for null.
int hash_string_nocase(const void *text);
