// PtrList: a doubly linked list of untyped items.
//
// A list is held as a pointer to any of its nodes, normally the first; the
// empty list is null.
#pragma once

struct PtrList {
  PtrList *previous;
  PtrList *next;
  void *item;
};

// Appends a new node holding item at the end of the list reached from list
// and returns the new node (for a null list it is the whole list). Null
// when memory runs out (the list is unchanged).
PtrList *plist_append(PtrList *list, void *item);
// Walks back to the first node; null for null.
PtrList *plist_first(PtrList *node);
// Unlinks and frees the first node holding item. Returns the first node of
// what remains, null when the list became empty.
PtrList *plist_remove(PtrList *list, void *item);
// Frees all nodes of the list, calling destructor(item) on each first when
// one is given; null-safe.
void plist_free(PtrList *list, void (*destructor)(void *item));
// Frees the nodes only.
void plist_free_nodes(PtrList *list);
