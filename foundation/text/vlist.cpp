// ValueList: a doubly linked list of values with optional de-duplication.
#include "foundation/text/vlist.h"

#include "foundation/sys/sys_x.h"

namespace {

// The node to link, or null; *present receives an equal value already held.
ValueNode *make_node(ValueList *list, void *value, void **present) {
  *present = nullptr;
  // Without CONT_MULTI every add scans the whole list before anything is allocated or copied, so a
  // duplicate costs no memory and the value passed in stays with the caller.
  if (!(list->flags & CONT_MULTI)) {
    for (ValueNode *n = list->head; n; n = n->next) {
      // Without a compare function values are equal when they are the same pointer.
      bool equal = list->compare ? list->compare(n->value, value) == 0 : n->value == value;
      if (equal) {
        *present = n->value;
        return nullptr;
      }
    }
  }
  // The node comes before the copy, so a failed allocation leaves no copied value behind. Its
  // links are not set here: the add functions fill in one and rely on zeroed memory for the other.
  auto *node = static_cast<ValueNode *>(Sys_x_Alloc(sizeof(ValueNode)));
  if (!node) return nullptr;
  // With CONT_COPY but no copy function the caller's pointer itself is stored.
  if ((list->flags & CONT_COPY) && list->copy) {
    value = list->copy(value);
    if (!value) {
      Sys_x_Free(node);
      return nullptr;
    }
  }
  node->value = value;
  // Counted before it is linked, so a caller must link every node it gets.
  ++list->count;
  return node;
}

}  // namespace

ValueList *vlist_create(int flags, ContCompare compare, ContCopy copy, ContFree free) {
  auto *list = static_cast<ValueList *>(Sys_x_Alloc(sizeof(ValueList)));
  if (!list) return nullptr;
  // head, tail and count are left to the allocator's zeroed memory.
  list->flags = flags;
  list->compare = compare;
  list->copy = copy;
  list->free = free;
  return list;
}

void *vlist_add_front(ValueList *list, void *value) {
  if (!list) return nullptr;
  void *present;
  ValueNode *node = make_node(list, value, &present);
  // No node means a duplicate or a failure; present is null for the failure.
  if (!node) return present;
  node->next = list->head;
  if (list->head) list->head->previous = node;
  else list->tail = node;
  list->head = node;
  return node->value;
}

void *vlist_add_back(ValueList *list, void *value) {
  if (!list) return nullptr;
  void *present;
  ValueNode *node = make_node(list, value, &present);
  if (!node) return present;
  node->previous = list->tail;
  if (list->tail) list->tail->next = node;
  else list->head = node;
  list->tail = node;
  return node->value;
}

void vlist_free(ValueList *list) {
  if (!list) return;
  for (ValueNode *n = list->head; n;) {
    // Read before the node holding it is freed.
    ValueNode *next = n->next;
    if ((list->flags & CONT_OWN) && list->free) list->free(n->value);
    Sys_x_Free(n);
    n = next;
  }
  Sys_x_Free(list);
}
