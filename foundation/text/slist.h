// SList: an intrusive singly linked list. Elements begin with their own
// next pointer (embed SListNode first); the list never allocates.
#pragma once

struct SListNode {
  SListNode *next;
};

struct SList {
  SListNode *head;
  SListNode *tail;  // last element, so appending takes constant time
};

// Makes the list empty.
void slist_init(SList *list);
// Appends element; its next pointer is cleared.
void slist_push_back(SList *list, SListNode *element);
// First element, null when empty.
SListNode *slist_first(const SList *list);
// The element after element, null at the end.
SListNode *slist_next(const SList *list, const SListNode *element);
// Unlinks and returns the first element, null when empty.
SListNode *slist_pop_front(SList *list);
