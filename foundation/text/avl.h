// AvlTree: a balanced binary tree map of untyped keys and values.
//
// The compare function gets (node key, searched key); a negative result
// sends the search right. In a CONT_MULTI tree each node's value is a
// PtrRing of the key's values.
#pragma once

#include "foundation/text/cont.h"
#include "foundation/text/ring.h"

#include <cstddef>

struct AvlNode {
  void *key;
  void *value;
  int balance;  // height(right) - height(left): -1..1 at rest
  AvlNode *left;
  AvlNode *right;
};

struct AvlTree {
  AvlNode *root;
  size_t count;
  int flags;  // CONT_OWN, CONT_MULTI, CONT_COPY
  ContCompare compare;
  ContCopy key_copy;
  ContFree key_free;
  ContCopy value_copy;
  ContFree value_free;
};

// A new empty tree; null when memory runs out. Free with avl_destroy.
[[nodiscard]] AvlTree *avl_create(int flags, ContCompare compare, ContCopy key_copy,
                                  ContFree key_free, ContCopy value_copy, ContFree value_free);
// A tree without copy or free functions and without flags.
[[nodiscard]] AvlTree *avl_create_simple(ContCompare compare);

// Inserts or updates key. A new key gets a node (key and value copied with
// CONT_COPY; a CONT_MULTI node gets a new ring holding the value). An
// existing key: with CONT_COPY the new key and value are copied first; with
// CONT_OWN the old key (and, unless CONT_MULTI, the old value) is freed; the
// node takes the new key; a plain tree takes the new value, a CONT_MULTI
// tree appends it to the key's ring. Returns the stored value, the key's
// ring for a CONT_MULTI tree; null when memory runs out or a copy fails.
void *avl_insert(AvlTree *tree, void *key, void *value);
// The value (the ring for CONT_MULTI) or null.
void *avl_find(const AvlTree *tree, const void *key);
// True when found with a non-null value.
bool avl_contains(const AvlTree *tree, const void *key);
// Removes key's node and returns its value (the ring for CONT_MULTI), null
// when absent. With CONT_OWN the key and value have been freed already, so
// callers only test the result; without it the value (and a ring) passes to
// the caller.
void *avl_remove(AvlTree *tree, const void *key);
// Frees every node (keys and values per CONT_OWN; a CONT_MULTI node's ring,
// with the value free function on each value when CONT_OWN is set) and the
// tree; null-safe.
void avl_destroy(AvlTree *tree);
// Sets CONT_OWN and these free functions, then destroys.
void avl_destroy_with(AvlTree *tree, ContFree key_free, ContFree value_free);

// Node level, used by the tree itself.

// A new leaf node holding key and value as given; null when memory runs out.
[[nodiscard]] AvlNode *avl_node_new(void *key, void *value);
// Frees a node: key and value per the tree's CONT_OWN, a CONT_MULTI ring
// (its values freed with CONT_OWN). Null-safe.
void avl_node_free(const AvlTree *tree, AvlNode *node);
// Restores balance at a node whose balance is -2 or 2 by a single or double
// rotation, updating the balance factors. Returns the subtree's new root.
AvlNode *avl_rebalance(AvlNode *node);
