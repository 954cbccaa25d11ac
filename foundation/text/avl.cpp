// AvlTree: an AVL tree keyed by a caller's compare function.
//
// Balance is height(right) - height(left). Insertion and removal walk down
// recursively (the depth is logarithmic) and repair balance on the way up;
// a CONT_MULTI tree keeps each key's values in a PtrRing.
#include "foundation/text/avl.h"

#include "foundation/sys/sys_x.h"

namespace {

// With CONT_COPY and a copy function the tree stores a copy, otherwise the caller's own pointer. A
// null item passes through as null, so a null result for a non-null item means that the copy
// failed.
void *copy_if(const AvlTree *t, ContCopy copy, void *item) {
  return item && (t->flags & CONT_COPY) && copy ? copy(item) : item;
}

// kept is the pointer the node goes on using. When old is the same pointer nothing is freed, so
// updating a node with the key or value it already holds does not leave it dangling.
void release(ContFree free, void *old, const void *kept) {
  if (free && old && old != kept) free(old);
}

// Carries one insert through the recursion. The outcome travels in stored and failed because
// insert's return value is already taken by the subtree's root.
struct Insert {
  AvlTree *tree;
  void *key;
  void *value;
  void *stored = nullptr;
  bool failed = false;
};

// Updates an existing node (compare 0).
void update_node(Insert &in, AvlNode *n) {
  AvlTree *t = in.tree;
  void *key = copy_if(t, t->key_copy, in.key);
  void *value = copy_if(t, t->value_copy, in.value);
  // Both copies are made before the node is touched, so a failed copy leaves it as it was.
  // Comparing with the input makes sure that only copies are freed here, never the caller's own
  // pointers.
  if ((!key && in.key) || (!value && in.value)) {
    if (key != in.key) release(t->key_free, key, nullptr);
    if (value != in.value) release(t->value_free, value, nullptr);
    in.failed = true;
    return;
  }
  if (t->flags & CONT_MULTI) {
    auto *ring = static_cast<PtrRing *>(n->value);
    size_t before = ring_count(ring);
    ring_push(ring, value);
    // An unchanged count is how a failed push is noticed. The node still has its old key at this
    // point.
    if (ring_count(ring) == before) {
      if (key != in.key) release(t->key_free, key, nullptr);
      if (value != in.value) release(t->value_free, value, nullptr);
      in.failed = true;
      return;
    }
    in.stored = ring;
  } else {
    if (t->flags & CONT_OWN) release(t->value_free, n->value, value);
    n->value = value;
    in.stored = value;
  }
  if (t->flags & CONT_OWN) release(t->key_free, n->key, key);
  n->key = key;
}

// A new node for the insert; null on failure.
AvlNode *new_node(Insert &in) {
  AvlTree *t = in.tree;
  void *key = copy_if(t, t->key_copy, in.key);
  void *value = copy_if(t, t->value_copy, in.value);
  void *held = value;
  PtrRing *ring = nullptr;
  if (t->flags & CONT_MULTI) {
    ring = ring_create(4);
    if (ring && (ring_push(ring, value), ring_count(ring) == 0)) {
      ring_free(ring);
      ring = nullptr;
    }
    held = ring;
  }
  AvlNode *n = nullptr;
  // A node is made only when neither copy failed and a CONT_MULTI tree has its ring. Otherwise n
  // stays null and whatever was made above is undone below.
  if ((key || !in.key) && (value || !in.value) && (held || !(t->flags & CONT_MULTI)))
    n = avl_node_new(key, held);
  if (!n) {
    ring_free(ring);
    if (key != in.key) release(t->key_free, key, nullptr);
    if (value != in.value) release(t->value_free, value, nullptr);
    in.failed = true;
    return nullptr;
  }
  in.stored = held;
  return n;
}

// Inserts below n; *grew tells whether the subtree got taller.
AvlNode *insert(Insert &in, AvlNode *n, bool *grew) {
  if (!n) {
    AvlNode *fresh = new_node(in);
    *grew = fresh != nullptr;
    if (fresh) ++in.tree->count;
    return fresh;
  }
  int c = in.tree->compare(n->key, in.key);
  if (c == 0) {
    update_node(in, n);
    *grew = false;
    return n;
  }
  if (c < 0) {
    n->right = insert(in, n->right, grew);
    if (*grew) ++n->balance;
  } else {
    n->left = insert(in, n->left, grew);
    if (*grew) --n->balance;
  }
  // Balance 0 means the shorter side caught up, so the height is unchanged and the ancestors need
  // no update. At 1 or -1 the subtree did get taller and *grew stays true. A rotation brings back
  // the height from before the insert, so one insert rebalances at most one node.
  if (*grew) {
    if (n->balance == 0) {
      *grew = false;
    } else if (n->balance == 2 || n->balance == -2) {
      n = avl_rebalance(n);
      *grew = false;
    }
  }
  return n;
}

// After a subtree of n got shorter and n's balance was adjusted: repairs n
// and tells whether n's subtree got shorter too.
AvlNode *after_shrink(AvlNode *n, bool *shrank) {
  // A balance of 1 or -1 was 0 before, and the side that did not shrink still sets the height. A
  // balance of 0 was 1 or -1: the taller side shrank, so *shrank stays true. After a rotation a
  // new root with balance 0 tells that the height dropped.
  if (n->balance == 1 || n->balance == -1) {
    *shrank = false;
  } else if (n->balance == 2 || n->balance == -2) {
    n = avl_rebalance(n);
    *shrank = n->balance == 0;
  }
  return n;
}

// Unlinks the smallest node below n into *min.
AvlNode *remove_min(AvlNode *n, AvlNode **min, bool *shrank) {
  if (!n->left) {
    *min = n;
    *shrank = true;
    return n->right;
  }
  n->left = remove_min(n->left, min, shrank);
  if (!*shrank) return n;
  ++n->balance;
  return after_shrink(n, shrank);
}

// Unlinks key's node from the subtree at n and returns the subtree's new root. The node is handed
// out in *removed and not freed here; for an absent key *removed is left alone and no balance
// changes.
AvlNode *remove(const AvlTree *t, AvlNode *n, const void *key, AvlNode **removed, bool *shrank) {
  if (!n) {
    *shrank = false;
    return nullptr;
  }
  int c = t->compare(n->key, key);
  if (c < 0) {
    n->right = remove(t, n->right, key, removed, shrank);
    if (!*shrank) return n;
    --n->balance;
    return after_shrink(n, shrank);
  }
  if (c > 0) {
    n->left = remove(t, n->left, key, removed, shrank);
    if (!*shrank) return n;
    ++n->balance;
    return after_shrink(n, shrank);
  }
  *removed = n;
  if (!n->left || !n->right) {
    *shrank = true;
    return n->left ? n->left : n->right;
  }
  // With two children, the smallest node of the right subtree takes n's place. Links are moved
  // rather than keys and values, so *removed is still the node that held the key. min also takes
  // over n's balance, which then drops by one if the right subtree got shorter.
  AvlNode *min = nullptr;
  AvlNode *right = remove_min(n->right, &min, shrank);
  min->left = n->left;
  min->right = right;
  min->balance = n->balance;
  n->left = n->right = nullptr;
  if (!*shrank) return min;
  --min->balance;
  return after_shrink(min, shrank);
}

void destroy_nodes(const AvlTree *t, AvlNode *n) {
  while (n) {
    destroy_nodes(t, n->left);
    // Read before the node is freed, since the loop continues from it.
    AvlNode *right = n->right;
    avl_node_free(t, n);
    n = right;
  }
}

}  // namespace

AvlTree *avl_create(int flags, ContCompare compare, ContCopy key_copy, ContFree key_free,
                    ContCopy value_copy, ContFree value_free) {
  if (!compare) return nullptr;
  auto *t = static_cast<AvlTree *>(Sys_x_Alloc(sizeof(AvlTree)));
  if (!t) return nullptr;
  // root and count are not assigned, so an empty tree depends on Sys_x_Alloc returning zeroed
  // memory.
  t->flags = flags;
  t->compare = compare;
  t->key_copy = key_copy;
  t->key_free = key_free;
  t->value_copy = value_copy;
  t->value_free = value_free;
  return t;
}

AvlTree *avl_create_simple(ContCompare compare) {
  return avl_create(0, compare, nullptr, nullptr, nullptr, nullptr);
}

void *avl_insert(AvlTree *tree, void *key, void *value) {
  if (!tree) return nullptr;
  Insert in{tree, key, value};
  bool grew = false;
  tree->root = insert(in, tree->root, &grew);
  return in.failed ? nullptr : in.stored;
}

void *avl_find(const AvlTree *tree, const void *key) {
  if (!tree) return nullptr;
  for (AvlNode *n = tree->root; n;) {
    int c = tree->compare(n->key, key);
    if (c == 0) return n->value;
    n = c < 0 ? n->right : n->left;
  }
  return nullptr;
}

bool avl_contains(const AvlTree *tree, const void *key) { return avl_find(tree, key) != nullptr; }

void *avl_remove(AvlTree *tree, const void *key) {
  if (!tree) return nullptr;
  AvlNode *removed = nullptr;
  bool shrank = false;
  tree->root = remove(tree, tree->root, key, &removed, &shrank);
  if (!removed) return nullptr;
  --tree->count;
  void *value = removed->value;
  if (tree->flags & CONT_OWN) {
    avl_node_free(tree, removed);
  } else {
    Sys_x_Free(removed);  // the value, a ring included, passes to the caller
  }
  return value;
}

void avl_destroy(AvlTree *tree) {
  if (!tree) return;
  destroy_nodes(tree, tree->root);
  Sys_x_Free(tree);
}

void avl_destroy_with(AvlTree *tree, ContFree key_free, ContFree value_free) {
  if (!tree) return;
  // These settings replace those given at creation, so even a tree built without CONT_OWN has its
  // contents freed. They must be in place before avl_destroy, because avl_node_free reads them for
  // each node.
  tree->flags |= CONT_OWN;
  tree->key_free = key_free;
  tree->value_free = value_free;
  avl_destroy(tree);
}

AvlNode *avl_node_new(void *key, void *value) {
  auto *n = static_cast<AvlNode *>(Sys_x_Alloc(sizeof(AvlNode)));
  if (!n) return nullptr;
  // balance, left and right are not assigned; a leaf relies on zeroed memory for them.
  n->key = key;
  n->value = value;
  return n;
}

void avl_node_free(const AvlTree *tree, AvlNode *node) {
  if (!node) return;
  bool own = tree && (tree->flags & CONT_OWN);
  if (tree && (tree->flags & CONT_MULTI)) {
    // The ring is freed with or without CONT_OWN; the flag decides only about its values. That is
    // why avl_remove bypasses this function when the ring goes to the caller.
    auto *ring = static_cast<PtrRing *>(node->value);
    if (own && tree->value_free)
      for (size_t i = 0; i < ring_count(ring); ++i)
        if (void *v = ring_get(ring, i)) tree->value_free(v);
    ring_free(ring);
  } else if (own && tree->value_free && node->value) {
    tree->value_free(node->value);
  }
  if (own && tree->key_free && node->key) tree->key_free(node->key);
  Sys_x_Free(node);
}

AvlNode *avl_rebalance(AvlNode *n) {
  if (n->balance == 2) {
    AvlNode *r = n->right;
    if (r->balance >= 0) {  // single left rotation
      n->right = r->left;
      r->left = n;
      // An even right child occurs only after a removal, and the height then stays the same.
      // Example: n's left has height 1 and both subtrees of r have height 2. Afterwards n has 1
      // and 2 (balance 1), r has 3 and 2 (balance -1).
      if (r->balance == 0) {
        n->balance = 1;
        r->balance = -1;
      } else {
        n->balance = 0;
        r->balance = 0;
      }
      return r;
    }
    AvlNode *rl = r->left;  // right-left double rotation
    r->left = rl->right;
    n->right = rl->left;
    rl->left = n;
    rl->right = r;
    // n received rl's left subtree and r its right one. If rl leaned right, n got the shorter part
    // and ends at -1; if it leaned left, r did and ends at 1. Both lines need rl's old balance, so
    // it is cleared last.
    n->balance = rl->balance == 1 ? -1 : 0;
    r->balance = rl->balance == -1 ? 1 : 0;
    rl->balance = 0;
    return rl;
  }
  if (n->balance == -2) {
    AvlNode *l = n->left;
    if (l->balance <= 0) {  // single right rotation
      n->left = l->right;
      l->right = n;
      if (l->balance == 0) {
        n->balance = -1;
        l->balance = 1;
      } else {
        n->balance = 0;
        l->balance = 0;
      }
      return l;
    }
    AvlNode *lr = l->right;  // left-right double rotation
    l->right = lr->left;
    n->left = lr->right;
    lr->right = n;
    lr->left = l;
    // Mirrored: n now holds lr's right subtree and l its left one, so the signs are swapped.
    n->balance = lr->balance == -1 ? 1 : 0;
    l->balance = lr->balance == 1 ? -1 : 0;
    lr->balance = 0;
    return lr;
  }
  return n;
}
