// HashTable: chained buckets sized from a fixed table of counts.
//
// Growth and shrinking move every entry into the new bucket array at once,
// keeping the order of each chain, so look-ups, counts and the key lists
// always see all entries, and the values of one key keep their insertion
// order.
#include "foundation/text/hash.h"

#include "foundation/text/vlist.h"

#include "foundation/sys/sys_x.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr size_t kSizes[] = {
    5,       7,       11,      23,      47,      79,      97,      157,     197,     299,
    397,     599,     797,     1297,    1597,    2499,    3199,    4799,    6397,    9599,
    12799,   19199,   25597,   38399,   51199,   76799,   102397,  153599,  204797,  306797,
    409597,  614399,  819199,  1288799, 1638397, 2457599, 3276799, 4915217, 6553577, 9830393};
static_assert(sizeof kSizes / sizeof kSizes[0] == 40);

unsigned key_hash(const HashTable *t, const void *key) {
  int h = t->hash(key);
  // The absolute value; INT_MIN becomes 2^31 in unsigned arithmetic.
  return h < 0 ? 0u - static_cast<unsigned>(h) : static_cast<unsigned>(h);
}

inline bool same_key(const HashTable *t, const HashEntry *e, unsigned h, const void *key) {
  return e->hash == h && t->compare(e->key, key) == 0;
}

HashEntry *find_entry(const HashTable *t, const void *key, unsigned h) {
  for (HashEntry *e = t->buckets[h % t->bucket_count]; e; e = e->next)
    if (same_key(t, e, h, key)) return e;
  return nullptr;
}

// Moves every entry into a new array of count buckets, each appended to the
// end of its new chain. On allocation failure the table stays as it is.
void resize(HashTable *t, size_t count) {
  if (count == t->bucket_count) return;
  auto **buckets = static_cast<HashEntry **>(Sys_x_Alloc(count * sizeof(HashEntry *)));
  auto **tails = static_cast<HashEntry **>(Sys_x_Alloc(count * sizeof(HashEntry *)));
  if (!buckets || !tails) {
    Sys_x_Free(buckets);
    Sys_x_Free(tails);
    return;
  }
  for (size_t i = 0; i < t->bucket_count; ++i) {
    for (HashEntry *e = t->buckets[i]; e;) {
      HashEntry *next = e->next;
      size_t b = e->hash % count;
      e->next = nullptr;
      if (tails[b]) tails[b]->next = e;
      else buckets[b] = e;
      tails[b] = e;
      e = next;
    }
  }
  Sys_x_Free(tails);
  Sys_x_Free(t->buckets);
  t->buckets = buckets;
  t->bucket_count = count;
}

void grow_if_needed(HashTable *t) {
  if (t->flags & HASH_FIXED) return;
  if (t->count * 100 > static_cast<size_t>(t->max_load) * t->bucket_count)
    resize(t, hash_size_for(2 * t->bucket_count));
}

void shrink_if_needed(HashTable *t) {
  if (t->flags & HASH_FIXED) return;
  if (t->bucket_count > t->initial_size &&
      t->count * 100 < static_cast<size_t>(t->min_load) * t->bucket_count)
    resize(t, std::max(t->initial_size, hash_size_for(t->bucket_count / 2)));
}

void *copy_if(const HashTable *t, ContCopy copy, void *item) {
  return item && (t->flags & CONT_COPY) && copy ? copy(item) : item;
}

// Frees a key or value unless it is the one that stays stored.
void release(ContFree free, void *old, const void *kept) {
  if (free && old && old != kept) free(old);
}

// Unlinks the key's entries (all with CONT_MULTI, else the first) and
// returns them as a chain, in order.
HashEntry *unlink_key(HashTable *t, const void *key) {
  unsigned h = key_hash(t, key);
  HashEntry **link = &t->buckets[h % t->bucket_count];
  HashEntry *removed = nullptr, **tail = &removed;
  while (*link) {
    HashEntry *e = *link;
    if (same_key(t, e, h, key)) {
      *link = e->next;
      e->next = nullptr;
      *tail = e;
      tail = &e->next;
      --t->count;
      if (!(t->flags & CONT_MULTI)) break;
    } else {
      link = &e->next;
    }
  }
  return removed;
}

// Frees a chain of entries, calling the functions given on keys and values.
void free_chain(HashEntry *e, ContFree key_free, ContFree value_free) {
  while (e) {
    HashEntry *next = e->next;
    if (key_free && e->key) key_free(e->key);
    if (value_free && e->value) value_free(e->value);
    Sys_x_Free(e);
    e = next;
  }
}

void *remove_key(HashTable *t, const void *key, bool free_items, bool *removed_any) {
  *removed_any = false;
  if (!t || !key) return nullptr;
  HashEntry *removed = unlink_key(t, key);
  if (!removed) return nullptr;
  *removed_any = true;
  void *last = nullptr;
  for (HashEntry *e = removed; e; e = e->next) last = e->value;
  // Freed only after every comparison, since key may be a stored key.
  if (free_items) free_chain(removed, t->key_free, t->value_free);
  else free_chain(removed, nullptr, nullptr);
  shrink_if_needed(t);
  return last;
}

void destroy(HashTable *t, ContFree key_free, ContFree value_free) {
  for (size_t i = 0; i < t->bucket_count; ++i) free_chain(t->buckets[i], key_free, value_free);
  Sys_x_Free(t->buckets);
  Sys_x_Free(t);
}

}  // namespace

size_t hash_size_for(size_t n) {
  for (size_t s : kSizes)
    if (s >= n) return s;
  size_t s = kSizes[39];
  while (s < n) s = 2 * s + 1;
  return s;
}

HashTable *hash_create(int flags, int initial_size, HashFunc hash, ContCompare compare,
                       ContCopy key_copy, ContFree key_free, ContCopy value_copy,
                       ContFree value_free) {
  if (initial_size < 0 || !hash || !compare) return nullptr;
  auto *t = static_cast<HashTable *>(Sys_x_Alloc(sizeof(HashTable)));
  if (!t) return nullptr;
  t->bucket_count = hash_size_for(static_cast<size_t>(initial_size));
  t->buckets = static_cast<HashEntry **>(Sys_x_Alloc(t->bucket_count * sizeof(HashEntry *)));
  if (!t->buckets) {
    Sys_x_Free(t);
    return nullptr;
  }
  t->flags = flags;
  t->hash = hash;
  t->compare = compare;
  t->key_copy = key_copy;
  t->key_free = key_free;
  t->value_copy = value_copy;
  t->value_free = value_free;
  t->initial_size = t->bucket_count;
  t->min_load = 5;
  t->max_load = 70;
  return t;
}

void *hash_insert(HashTable *t, void *key, void *value) {
  if (!t || !key) return nullptr;
  grow_if_needed(t);
  unsigned h = key_hash(t, key);
  HashEntry *e = (t->flags & CONT_MULTI) ? nullptr : find_entry(t, key, h);
  if (e) {
    void *new_key = e->key;
    if (t->flags & CONT_OWN) {
      new_key = copy_if(t, t->key_copy, key);
      if (!new_key) return nullptr;
    }
    void *new_value = copy_if(t, t->value_copy, value);
    if (!new_value && value) {
      if (new_key != e->key) release(t->key_free, new_key, key);
      return nullptr;
    }
    if (t->flags & CONT_OWN) {
      release(t->key_free, e->key, new_key);
      release(t->value_free, e->value, new_value);
      e->key = new_key;
    }
    e->value = new_value;
    e->hash = h;
    return new_value;
  }
  auto *entry = static_cast<HashEntry *>(Sys_x_Alloc(sizeof(HashEntry)));
  if (!entry) return nullptr;
  entry->key = copy_if(t, t->key_copy, key);
  entry->value = copy_if(t, t->value_copy, value);
  if (!entry->key || (!entry->value && value)) {
    if (entry->key != key) release(t->key_free, entry->key, nullptr);
    if (entry->value != value) release(t->value_free, entry->value, nullptr);
    Sys_x_Free(entry);
    return nullptr;
  }
  entry->hash = h;
  HashEntry **link = &t->buckets[h % t->bucket_count];
  while (*link) link = &(*link)->next;
  *link = entry;
  ++t->count;
  return entry->value;
}

void *hash_find(const HashTable *t, const void *key) {
  if (!t || !key) return nullptr;
  unsigned h = key_hash(t, key);
  if (!(t->flags & CONT_MULTI)) {
    HashEntry *e = find_entry(t, key, h);
    return e ? e->value : nullptr;
  }
  ValueList *list = nullptr;
  for (HashEntry *e = t->buckets[h % t->bucket_count]; e; e = e->next) {
    if (!same_key(t, e, h, key)) continue;
    if (!list) list = vlist_create(t->flags, nullptr, t->value_copy, t->value_free);
    if (!list || (!vlist_add_back(list, e->value) && e->value)) {
      vlist_free(list);
      return nullptr;
    }
  }
  return list;
}

bool hash_contains(const HashTable *t, const void *key) {
  if (!t || !key) return false;
  return find_entry(t, key, key_hash(t, key)) != nullptr;
}

void *hash_remove(HashTable *t, const void *key) {
  bool any;
  return remove_key(t, key, t && (t->flags & CONT_OWN), &any);
}

bool hash_remove_free(HashTable *t, const void *key) {
  bool any;
  remove_key(t, key, true, &any);
  return any;
}

namespace {

void **collect(const HashTable *t, bool keys) {
  auto **out = static_cast<void **>(Sys_x_Alloc(t->count * sizeof(void *)));
  if (!out) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < t->bucket_count; ++i)
    for (HashEntry *e = t->buckets[i]; e; e = e->next) out[n++] = keys ? e->key : e->value;
  return out;
}

}  // namespace

void **hash_keys(const HashTable *t) { return t ? collect(t, true) : nullptr; }

void **hash_values(const HashTable *t) { return t && t->count ? collect(t, false) : nullptr; }

size_t hash_count(const HashTable *t) { return t ? t->count : 0; }

int hash_add_flags(HashTable *t, int flags) {
  if (!t) return -1;
  if ((flags & HASH_REHASH_NOW) && (t->flags & HASH_NO_REHASH_NOW)) return -1;
  t->flags |= flags;
  return 0;
}

void hash_destroy(HashTable *t) {
  if (!t) return;
  t->flags |= HASH_FIXED;
  bool own = t->flags & CONT_OWN;
  destroy(t, own ? t->key_free : nullptr, own ? t->value_free : nullptr);
}

void hash_destroy_with(HashTable *t, ContFree key_free, ContFree value_free) {
  if (t) destroy(t, key_free, value_free);
}

void hash_destroy_free(HashTable *t) {
  if (!t) return;
  t->flags |= CONT_OWN;
  hash_destroy(t);
}

int hash_string_nocase(const void *key) {
  if (!key) return 0;
  uint32_t h = 1;
  for (const auto *p = static_cast<const char *>(key); *p; ++p) {
    signed char c = static_cast<signed char>(*p);
    if (c >= 'a' && c <= 'z') c = static_cast<signed char>(c - 32);
    h = h * 1000000001u + static_cast<uint32_t>(static_cast<int32_t>(c));
  }
  return static_cast<int>(h);
}
