// ValueList: a doubly linked list of values, as returned by multi-value
// hash look-ups.
#pragma once

#include "foundation/text/cont.h"

#include <cstddef>

struct ValueNode {
  void *value;
  ValueNode *next;
  ValueNode *previous;
};

struct ValueList {
  ValueNode *head;
  ValueNode *tail;
  ContCompare compare;  // null compares the pointers
  ContCopy copy;
  ContFree free;
  int flags;  // CONT_OWN, CONT_MULTI, CONT_COPY
  size_t count;
};

// A new empty list; null when memory runs out. Free with vlist_free.
[[nodiscard]] ValueList *vlist_create(int flags, ContCompare compare, ContCopy copy, ContFree free);
// Without CONT_MULTI a value equal to one present is not added and the
// present one is returned. Otherwise a new node at the front (back) holds
// the value (copied with CONT_COPY). Returns the stored value; null for a
// null list, when memory runs out or the copy fails.
void *vlist_add_front(ValueList *list, void *value);
void *vlist_add_back(ValueList *list, void *value);
// Frees the nodes, the values with the list's free function when CONT_OWN
// is set, and the list; null-safe.
void vlist_free(ValueList *list);
