#include "foundation/text/hash.h"

#include "foundation/text/cont_testing.h"
#include "foundation/text/str.h"
#include "foundation/text/vlist.h"

#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

using namespace cont_testing;

int nocase_compare(const void *stored, const void *key) {
  return str_compare_nocase(static_cast<const char *>(stored), static_cast<const char *>(key));
}

// Spreads keys over the whole int range, negatives and INT_MIN included.
int string_hash(const void *key) {
  const std::string &s = text(key);
  if (s == "k7") return INT_MIN;
  return static_cast<int>(std::hash<std::string>()(s));
}

// Puts many keys in one chain.
int poor_hash(const void *key) { return static_cast<int>(text(key).size()) * -3; }

TEST(HashTable, SizesFromTheTable) {
  struct Case {
    size_t n, expected;
  } cases[] = {{0, 5},      {5, 5},        {6, 7},           {8, 11},
               {1298, 1597}, {9830393, 9830393}, {9830394, 19660787}, {10000000, 19660787},
               {19660788, 39321575}};
  for (const Case &c : cases) EXPECT_EQ(hash_size_for(c.n), c.expected) << c.n;
  EXPECT_EQ(hash_create(0, -1, string_hash, compare, nullptr, nullptr, nullptr, nullptr), nullptr);
  HashTable *t = hash_create(0, 100, string_hash, compare, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->bucket_count, 157u);
  hash_destroy(t);
}

TEST(HashTable, StringHashIgnoresCase) {
  EXPECT_EQ(hash_string_nocase(nullptr), 0);
  EXPECT_EQ(hash_string_nocase(""), 1);
  // h = 1 * 1000000001 + 'A' in 32-bit arithmetic.
  EXPECT_EQ(hash_string_nocase("a"), static_cast<int>(1000000001u + 65u));
  EXPECT_EQ(hash_string_nocase("Mail.Example"), hash_string_nocase("mAIL.eXAMPLE"));
  EXPECT_NE(hash_string_nocase("ab"), hash_string_nocase("ba"));
  // Bytes above 127 count as negative numbers.
  uint32_t h = 1u * 1000000001u + static_cast<uint32_t>(-23);
  EXPECT_EQ(hash_string_nocase("\xe9"), static_cast<int>(h));
}

TEST(HashTable, CaseInsensitiveKeysKeepOneEntry) {
  HashTable *t = hash_create(CONT_OWN | CONT_COPY, 0, hash_string_nocase, nocase_compare,
                             reinterpret_cast<ContCopy>(+[](const void *p) -> void * {
                               return str_dup(static_cast<const char *>(p));
                             }),
                             Sys_x_Free,
                             reinterpret_cast<ContCopy>(+[](const void *p) -> void * {
                               return str_dup(static_cast<const char *>(p));
                             }),
                             Sys_x_Free);
  ASSERT_NE(t, nullptr);
  char k1[] = "Mail", v1[] = "first", k2[] = "MAIL", v2[] = "second";
  ASSERT_NE(hash_insert(t, k1, v1), nullptr);
  ASSERT_NE(hash_insert(t, k2, v2), nullptr);
  EXPECT_EQ(hash_count(t), 1u);
  EXPECT_STREQ(static_cast<char *>(hash_find(t, "mail")), "second");
  void **keys = hash_keys(t);
  EXPECT_STREQ(static_cast<char *>(keys[0]), "MAIL");  // the entry takes the new key
  Sys_x_Free(keys);
  EXPECT_TRUE(hash_remove_free(t, "mAiL"));
  EXPECT_FALSE(hash_remove_free(t, "mail"));
  EXPECT_EQ(hash_values(t), nullptr);
  hash_destroy(t);
}

TEST(HashTable, NullArgumentsAndFlags) {
  std::string k = "k", v = "v";
  EXPECT_EQ(hash_insert(nullptr, &k, &v), nullptr);
  EXPECT_EQ(hash_find(nullptr, &k), nullptr);
  EXPECT_FALSE(hash_contains(nullptr, &k));
  EXPECT_EQ(hash_remove(nullptr, &k), nullptr);
  EXPECT_EQ(hash_count(nullptr), 0u);
  EXPECT_EQ(hash_keys(nullptr), nullptr);
  hash_destroy(nullptr);
  hash_destroy_with(nullptr, drop, drop);
  hash_destroy_free(nullptr);

  HashTable *t = hash_create(HASH_NO_REHASH_NOW, 0, string_hash, compare, nullptr, nullptr,
                             nullptr, nullptr);
  EXPECT_EQ(hash_find(t, nullptr), nullptr);
  EXPECT_FALSE(hash_contains(t, nullptr));
  EXPECT_EQ(hash_add_flags(t, HASH_REHASH_NOW), -1);
  EXPECT_EQ(t->flags & HASH_REHASH_NOW, 0);
  EXPECT_EQ(hash_add_flags(t, HASH_FIXED), 0);
  EXPECT_TRUE(t->flags & HASH_FIXED);
  hash_destroy(t);
}

TEST(HashTable, AfterGrowingEveryEntryIsListed) {
  HashTable *t = hash_create(0, 0, string_hash, compare, nullptr, nullptr, nullptr, nullptr);
  std::deque<std::string> items;
  for (int i = 0; i < 40; ++i) {
    items.push_back("key" + std::to_string(i));
    ASSERT_EQ(hash_insert(t, &items.back(), &items.back()), &items.back());
  }
  EXPECT_GT(t->bucket_count, 40u);
  EXPECT_EQ(hash_count(t), 40u);
  void **keys = hash_keys(t);
  void **values = hash_values(t);
  std::vector<std::string> got_keys, got_values;
  for (size_t i = 0; i < hash_count(t); ++i) {
    got_keys.push_back(text(keys[i]));
    got_values.push_back(text(values[i]));
  }
  Sys_x_Free(keys);
  Sys_x_Free(values);
  std::sort(got_keys.begin(), got_keys.end());
  std::sort(got_values.begin(), got_values.end());
  std::vector<std::string> want(items.begin(), items.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got_keys, want);
  EXPECT_EQ(got_values, want);
  for (const std::string &s : items) EXPECT_EQ(hash_find(t, &s), &s);
  hash_destroy(t);
}

TEST(HashTable, MultiValuesKeepTheirOrderAcrossGrowth) {
  HashTable *t = hash_create(CONT_MULTI, 0, poor_hash, compare, nullptr, nullptr, nullptr, nullptr);
  std::deque<std::string> keys, values;
  for (int i = 0; i < 30; ++i) {
    keys.push_back("key" + std::to_string(i % 3));
    values.push_back("v" + std::to_string(i));
    ASSERT_NE(hash_insert(t, &keys.back(), &values.back()), nullptr);
  }
  EXPECT_EQ(hash_count(t), 30u);
  std::string key1 = "key1";
  auto *list = static_cast<ValueList *>(hash_find(t, &key1));
  ASSERT_NE(list, nullptr);
  std::vector<std::string> got;
  for (ValueNode *n = list->head; n; n = n->next) got.push_back(text(n->value));
  vlist_free(list);
  std::vector<std::string> want;
  for (int i = 1; i < 30; i += 3) want.push_back("v" + std::to_string(i));
  EXPECT_EQ(got, want);
  std::string absent = "nothing";
  EXPECT_EQ(hash_find(t, &absent), nullptr);
  EXPECT_EQ(text(hash_remove(t, &key1)), "v28");  // the last one removed
  EXPECT_EQ(hash_count(t), 20u);
  EXPECT_FALSE(hash_contains(t, &key1));
  hash_destroy(t);
}

TEST(HashTable, FixedTableNeverResizes) {
  HashTable *t = hash_create(HASH_FIXED, 0, string_hash, compare, nullptr, nullptr, nullptr, nullptr);
  std::deque<std::string> items;
  for (int i = 0; i < 100; ++i) {
    items.push_back(std::to_string(i));
    hash_insert(t, &items.back(), &items.back());
  }
  EXPECT_EQ(t->bucket_count, 5u);
  for (const std::string &s : items) EXPECT_EQ(hash_find(t, &s), &s);
  hash_destroy(t);
}

// How a configuration hands keys and values to the table.
enum class Feed { Pool, Fresh };

struct Config {
  const char *name;
  int flags;
  HashFunc hash;
  Feed feed;
};

// A bounded random run of inserts, look-ups and removals against
// std::unordered_multimap, checking counts, contents and ownership.
void random_run(const Config &cfg, unsigned seed) {
  SCOPED_TRACE(cfg.name);
  live() = 0;
  bool own = cfg.flags & CONT_OWN, multi = cfg.flags & CONT_MULTI, copies = cfg.flags & CONT_COPY;
  HashTable *t = hash_create(cfg.flags, 0, cfg.hash, compare, own ? copy : nullptr,
                             own ? drop : nullptr, own ? copy : nullptr, own ? drop : nullptr);
  ASSERT_NE(t, nullptr);
  std::deque<std::string> pool;  // keys and values the table never frees
  auto item = [&](const std::string &s) -> std::string * {
    if (cfg.feed == Feed::Fresh) return make(s);
    pool.push_back(s);
    return &pool.back();
  };
  std::unordered_multimap<std::string, std::string> model;
  Rand rng{seed};
  const size_t initial_buckets = t->bucket_count;
  size_t max_buckets = initial_buckets;
  const int ops = 20000;
  for (int i = 0; i < ops; ++i) {
    std::string k = "k" + std::to_string(rng.next(300));
    std::string probe = k;
    unsigned op = rng.next(100);
    // Grow first, then churn, then empty the table far enough to shrink.
    unsigned insert_share = i < ops / 2 ? 65 : i < 3 * ops / 4 ? 30 : 2;
    if (op < insert_share) {
      std::string v = "v" + std::to_string(i);
      std::string *kp = item(k);
      std::string *vp = item(v);
      void *stored = hash_insert(t, kp, vp);
      ASSERT_NE(stored, nullptr);
      EXPECT_EQ(text(stored), v);
      EXPECT_EQ(stored == vp, !copies);
      if (!multi) model.erase(k);
      model.emplace(k, v);
    } else if (op < insert_share + 25) {
      size_t want = model.count(probe);
      EXPECT_EQ(hash_contains(t, &probe), want > 0);
      void *found = hash_find(t, &probe);
      if (!want) {
        EXPECT_EQ(found, nullptr);
      } else if (!multi) {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(text(found), model.find(probe)->second);
      } else {
        auto *list = static_cast<ValueList *>(found);
        ASSERT_NE(list, nullptr);
        std::vector<std::string> got, expect;
        for (ValueNode *n = list->head; n; n = n->next) got.push_back(text(n->value));
        EXPECT_EQ(list->count, want);
        auto range = model.equal_range(probe);
        for (auto it = range.first; it != range.second; ++it) expect.push_back(it->second);
        std::sort(got.begin(), got.end());
        std::sort(expect.begin(), expect.end());
        EXPECT_EQ(got, expect);
        vlist_free(list);
      }
      std::string other = "K" + probe.substr(1);  // keys compare with case
      EXPECT_FALSE(hash_contains(t, &other));
    } else {
      size_t want = model.count(probe);
      bool removed;
      if (own && rng.next(2)) {
        removed = hash_remove_free(t, &probe);
      } else {
        void *last = hash_remove(t, &probe);
        removed = last != nullptr;
      }
      EXPECT_EQ(removed, want > 0);
      model.erase(probe);
    }
    ASSERT_EQ(hash_count(t), model.size()) << "op " << i;
    max_buckets = std::max(max_buckets, t->bucket_count);
    if (!(cfg.flags & HASH_FIXED)) {
      EXPECT_LE(t->count * 100, 70 * t->bucket_count + 100);
    }
    if (i % 1000 == 999) {
      void **keys = hash_keys(t);
      void **values = hash_values(t);
      std::vector<std::pair<std::string, std::string>> got, expect(model.begin(), model.end());
      for (size_t j = 0; j < hash_count(t); ++j) got.emplace_back(text(keys[j]), text(values[j]));
      Sys_x_Free(keys);
      Sys_x_Free(values);
      std::sort(got.begin(), got.end());
      std::sort(expect.begin(), expect.end());
      ASSERT_EQ(got, expect) << "op " << i;
    }
  }
  if (cfg.flags & HASH_FIXED) {
    EXPECT_EQ(max_buckets, initial_buckets);
  } else {
    EXPECT_GT(max_buckets, initial_buckets);        // it grew
    EXPECT_LT(t->bucket_count, max_buckets);        // and shrank again
  }
  if (own) {
    EXPECT_EQ(live(), static_cast<int>(2 * model.size()));
  }
  hash_destroy(t);
  if (own) {
    EXPECT_EQ(live(), 0);
  }
}

TEST(HashTable, RandomAgainstStdMultimap) {
  const Config configs[] = {
      {"plain", 0, string_hash, Feed::Pool},
      {"rehash now", HASH_REHASH_NOW, string_hash, Feed::Pool},
      {"fixed", HASH_FIXED, string_hash, Feed::Pool},
      {"own copy", CONT_OWN | CONT_COPY, string_hash, Feed::Pool},
      {"own", CONT_OWN, string_hash, Feed::Fresh},
      {"multi", CONT_MULTI, string_hash, Feed::Pool},
      {"multi own copy", CONT_MULTI | CONT_OWN | CONT_COPY, string_hash, Feed::Pool},
      {"multi own copy, one chain", CONT_MULTI | CONT_OWN | CONT_COPY, poor_hash, Feed::Pool},
  };
  unsigned seed = 1;
  for (const Config &c : configs) random_run(c, seed++);
}

TEST(HashTable, DestroyWithGivenFunctions) {
  live() = 0;
  HashTable *t = hash_create(0, 0, string_hash, compare, nullptr, nullptr, nullptr, nullptr);
  std::vector<std::string *> values;
  for (int i = 0; i < 50; ++i) {
    values.push_back(make("v"));
    hash_insert(t, make("k" + std::to_string(i)), values.back());
  }
  EXPECT_EQ(live(), 100);
  hash_destroy_with(t, drop, nullptr);
  EXPECT_EQ(live(), 50);  // values were not given a function
  for (std::string *v : values) drop(v);

  t = hash_create(0, 0, string_hash, compare, nullptr, drop, nullptr, drop);
  std::vector<std::string *> keys;
  for (int i = 0; i < 50; ++i) {
    keys.push_back(make("k" + std::to_string(i)));
    hash_insert(t, keys.back(), make("v"));
  }
  void *v = hash_remove(t, keys[3]);  // no CONT_OWN: key and value stay the caller's
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(live(), 100);
  drop(v);
  drop(keys[3]);
  hash_destroy_free(t);  // now the table's functions free the rest
  EXPECT_EQ(live(), 0);
}

}  // namespace
