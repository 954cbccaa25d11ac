// PtrList: a doubly linked list of untyped items.
#include "foundation/text/plist.h"

#include "foundation/sys/sys_x.h"

// Keeps untyped pointers in a doubly linked list that can be entered at any node. Removal and
// release first walk back to the head, while append walks forward to the end, so its cost grows
// with the list. Links not assigned here rely on Sys_x_Alloc zeroing the node.
PtrList *plist_append(PtrList *list, void *item) {
  auto *node = static_cast<PtrList *>(Sys_x_Alloc(sizeof(PtrList)));
  if (!node) return nullptr;
  node->item = item;
  if (list) {
    PtrList *last = list;
    while (last->next) last = last->next;
    last->next = node;
    node->previous = last;
  }
  return node;
}

PtrList *plist_first(PtrList *node) {
  if (!node) return nullptr;
  while (node->previous) node = node->previous;
  return node;
}

PtrList *plist_remove(PtrList *list, void *item) {
  PtrList *first = plist_first(list);
  for (PtrList *n = first; n; n = n->next) {
    if (n->item != item) continue;
    if (n->previous) n->previous->next = n->next;
    else first = n->next;
    if (n->next) n->next->previous = n->previous;
    // Only the node is freed, not the item.
    Sys_x_Free(n);
    break;
  }
  return first;
}

void plist_free(PtrList *list, void (*destructor)(void *item)) {
  for (PtrList *n = plist_first(list); n;) {
    // Read before the node is freed.
    PtrList *next = n->next;
    if (destructor) destructor(n->item);
    Sys_x_Free(n);
    n = next;
  }
}

void plist_free_nodes(PtrList *list) { plist_free(list, nullptr); }
