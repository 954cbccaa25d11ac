// PtrRing: a growable array of pointers that is only appended to.
//
// Holds, for instance, the values of one key of a multi-value AVL tree.
#pragma once

#include "foundation/text/cont.h"

#include <cstddef>

struct PtrRing {
  void **items;
  size_t capacity;
  size_t count;
  int flags;  // CONT_OWN, CONT_COPY
  ContCopy copy;
  ContFree free;
};

// An empty ring with room for capacity pointers and no flags; null when
// memory runs out. Free with ring_free.
[[nodiscard]] PtrRing *ring_create(size_t capacity);
// Appends item (copied with CONT_COPY); a full ring doubles its capacity
// first. Returns the stored item; null when memory runs out or the copy
// fails (the ring is unchanged then).
void *ring_push(PtrRing *ring, void *item);
// Number of items; 0 for null.
size_t ring_count(const PtrRing *ring);
// The item at index (0 to count - 1); null outside or for a null ring.
void *ring_get(const PtrRing *ring, size_t index);
// Frees the items with the ring's free function when CONT_OWN is set, then
// the ring; null-safe.
void ring_free(PtrRing *ring);
