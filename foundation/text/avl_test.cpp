/*
 * Checks the tree's structure, its results and its ownership rules, with strings as keys and
 * values. checked_keys walks a whole tree, recomputes every height and returns the keys in order,
 * and the structural tests call it between operations. Small tests pin down null handling, owned
 * updates and the handover of rings, while random_run applies the same operations to a tree and to
 * a std::map and compares them. The live() counter is shared, so the tests that read it set it to
 * 0 first.
 */
#include "foundation/text/avl.h"

#include "foundation/text/cont_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace cont_testing;

// Height of a subtree, checking on the way order, stored balance factors
// and the AVL bound; adds the keys in order to out.
int check_subtree(const AvlTree *t, const AvlNode *n, std::vector<std::string> *out) {
  if (!n) return 0;
  int left = check_subtree(t, n->left, out);
  out->push_back(text(n->key));
  int right = check_subtree(t, n->right, out);
  // The heights come from the recursion and not from the nodes, so a balance factor that a
  // rotation set wrongly shows up here even if the tree is still even enough.
  EXPECT_EQ(n->balance, right - left) << text(n->key);
  EXPECT_LE(std::abs(right - left), 1) << text(n->key);
  return 1 + std::max(left, right);
}

// Sorted keys prove the search order, and their number must match the stored count, which insert
// and avl_remove maintain separately from the links.
std::vector<std::string> checked_keys(const AvlTree *t) {
  std::vector<std::string> keys;
  check_subtree(t, t->root, &keys);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), t->count);
  return keys;
}

std::vector<std::string> ring_texts(const PtrRing *ring) {
  std::vector<std::string> out;
  for (size_t i = 0; i < ring_count(ring); ++i) out.push_back(text(ring_get(ring, i)));
  return out;
}

TEST(AvlTree, RotationsKeepBalance) {
  // Ascending, descending and zig-zag inserts exercise all four rotations.
  std::vector<std::vector<int>> orders = {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
                                          {10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
                                          {5, 1, 3, 9, 7, 8, 2, 4, 6, 10},
                                          {3, 1, 2, 8, 10, 9}};
  for (const auto &order : orders) {
    AvlTree *t = avl_create_simple(compare);
    // The tree keeps pointers to these strings. A deque does not move its elements on push_back,
    // while a vector could.
    std::deque<std::string> items;
    for (int k : order) {
      // One letter per number (1 gives "b", 10 gives "k"), so string order equals number order.
      items.push_back(std::string(1, static_cast<char>('a' + k)));
      ASSERT_EQ(avl_insert(t, &items.back(), &items.back()), &items.back());
      checked_keys(t);
    }
    for (int k : order) {
      std::string key(1, static_cast<char>('a' + k));
      // Key and value are the same string here, so the returned value must read like the key.
      EXPECT_EQ(text(avl_remove(t, &key)), key);
      checked_keys(t);
    }
    EXPECT_EQ(t->root, nullptr);
    avl_destroy(t);
  }
}

TEST(AvlTree, NullAndAbsent) {
  std::string k = "k";
  EXPECT_EQ(avl_insert(nullptr, &k, &k), nullptr);
  EXPECT_EQ(avl_find(nullptr, &k), nullptr);
  EXPECT_FALSE(avl_contains(nullptr, &k));
  EXPECT_EQ(avl_remove(nullptr, &k), nullptr);
  avl_destroy(nullptr);
  EXPECT_EQ(avl_create_simple(nullptr), nullptr);

  AvlTree *t = avl_create_simple(compare);
  EXPECT_EQ(avl_remove(t, &k), nullptr);
  // The node exists and is counted, but avl_find returns its null value, which looks the same as a
  // missing key.
  avl_insert(t, &k, nullptr);
  EXPECT_FALSE(avl_contains(t, &k));  // a null value counts as absent
  EXPECT_EQ(t->count, 1u);
  avl_destroy(t);
}

TEST(AvlTree, OwnedUpdateFreesTheOldKeyAndValue) {
  live() = 0;
  AvlTree *t = avl_create(CONT_OWN, compare, nullptr, drop, nullptr, drop);
  std::string *k1 = make("key"), *v1 = make("one");
  avl_insert(t, k1, v1);
  std::string *k2 = make("key"), *v2 = make("two");
  EXPECT_EQ(avl_insert(t, k2, v2), v2);
  // Four strings were made, and the update released two of them.
  EXPECT_EQ(live(), 2);  // k1 and v1 were freed
  EXPECT_EQ(t->root->key, k2);
  avl_insert(t, k2, v2);  // the same pointers again are kept, not freed
  EXPECT_EQ(live(), 2);
  EXPECT_EQ(text(avl_find(t, k2)), "two");
  avl_destroy_with(t, drop, drop);
  EXPECT_EQ(live(), 0);
}

TEST(AvlTree, MultiRingHandedToCallerWithoutOwn) {
  AvlTree *t = avl_create(CONT_MULTI, compare, nullptr, nullptr, nullptr, nullptr);
  std::string k = "k", a = "a", b = "b";
  auto *ring = static_cast<PtrRing *>(avl_insert(t, &k, &a));
  // A second value for the key goes into the same ring, so the pointer from the first insert stays
  // valid.
  EXPECT_EQ(avl_insert(t, &k, &b), ring);
  EXPECT_EQ(ring_texts(ring), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(avl_remove(t, &k), ring);
  EXPECT_EQ(ring_count(ring), 2u);  // still valid: it is the caller's now
  ring_free(ring);
  avl_destroy(t);
}

struct Config {
  const char *name;
  int flags;
  bool fresh;  // hand over new items (the tree owns them) instead of pool items
};

// A bounded random run against std::map, checking structure, contents and
// ownership.
void random_run(const Config &cfg, unsigned seed) {
  SCOPED_TRACE(cfg.name);
  live() = 0;
  bool own = cfg.flags & CONT_OWN, multi = cfg.flags & CONT_MULTI, copies = cfg.flags & CONT_COPY;
  // The copy and drop functions are passed in every configuration; the flags alone decide whether
  // the tree calls them.
  AvlTree *t = avl_create(cfg.flags, compare, copy, drop, copy, drop);
  ASSERT_NE(t, nullptr);
  std::deque<std::string> pool;
  auto item = [&](const std::string &s) -> std::string * {
    // Without CONT_COPY an owning tree frees the very pointers it is given, so they must be fresh
    // allocations. Pool strings belong to the deque, which outlives the tree's use of them.
    if (cfg.fresh) return make(s);
    pool.push_back(s);
    return &pool.back();
  };
  std::map<std::string, std::vector<std::string>> model;
  Rand rng{seed};
  const int ops = 20000;
  for (int i = 0; i < ops; ++i) {
    std::string k = "k" + std::to_string(rng.next(500));
    unsigned op = rng.next(100);
    // Out of 100, the first half has 60 inserts, 25 lookups and 15 removals; the second has 35, 25
    // and 40, so removals then outweigh inserts.
    unsigned insert_share = i < ops / 2 ? 60 : 35;
    if (op < insert_share) {
      std::string v = "v" + std::to_string(i);
      std::string *kp = item(k);
      std::string *vp = item(v);
      void *stored = avl_insert(t, kp, vp);
      ASSERT_NE(stored, nullptr);
      if (multi) model[k].push_back(v);
      else model[k] = {v};
      if (multi) {
        EXPECT_EQ(ring_texts(static_cast<PtrRing *>(stored)), model[k]);
      } else {
        EXPECT_EQ(text(stored), v);
        // A plain tree must store the caller's pointer itself, a copying tree a different one.
        EXPECT_EQ(stored == vp, !copies);
      }
    } else if (op < insert_share + 25) {
      auto it = model.find(k);
      void *found = avl_find(t, &k);
      EXPECT_EQ(avl_contains(t, &k), it != model.end());
      if (it == model.end()) {
        EXPECT_EQ(found, nullptr);
      } else if (multi) {
        EXPECT_EQ(ring_texts(static_cast<PtrRing *>(found)), it->second);
      } else {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(text(found), it->second.front());
      }
    } else {
      auto it = model.find(k);
      void *removed = avl_remove(t, &k);
      EXPECT_EQ(removed != nullptr, it != model.end());
      // Without CONT_OWN a removed ring is the caller's to free. With it the ring is already gone,
      // and removed may only be tested for null.
      if (removed && !own) {
        if (multi) ring_free(static_cast<PtrRing *>(removed));
      }
      if (it != model.end()) model.erase(it);
    }
    ASSERT_EQ(t->count, model.size()) << "op " << i;
    // The full walk visits every node, so it runs once per 1000 operations. The std::map iterates
    // in key order, which makes the two lists directly comparable.
    if (i % 1000 == 999) {
      std::vector<std::string> want;
      for (const auto &[key, values] : model) want.push_back(key);
      ASSERT_EQ(checked_keys(t), want) << "op " << i;
    }
  }
  if (own) {
    // Each entry holds one key, however often it was updated, plus its values: a key with three
    // values counts 4.
    size_t held = 0;
    for (const auto &[key, values] : model) held += 1 + values.size();
    EXPECT_EQ(live(), static_cast<int>(held));
  }
  avl_destroy(t);
  if (own) {
    EXPECT_EQ(live(), 0);
  }
}

TEST(AvlTree, RandomAgainstStdMap) {
  const Config configs[] = {
      {"plain", 0, false},
      {"own copy", CONT_OWN | CONT_COPY, false},
      {"own", CONT_OWN, true},
      {"multi", CONT_MULTI, false},
      {"multi own copy", CONT_MULTI | CONT_OWN | CONT_COPY, false},
  };
  unsigned seed = 11;
  // Each configuration gets its own fixed seed, 11 to 15, so a failing run can be repeated.
  for (const Config &c : configs) random_run(c, seed++);
}

}  // namespace
