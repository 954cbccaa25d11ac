// SList: an intrusive singly linked list.
#include "foundation/text/slist.h"

void slist_init(SList *list) {
  if (list) *list = SList{};
}

void slist_push_back(SList *list, SListNode *element) {
  if (!list || !element) return;
  element->next = nullptr;
  // tail is null exactly when the list is empty, and then head has to be set instead.
  if (list->tail) list->tail->next = element;
  else list->head = element;
  list->tail = element;
}

SListNode *slist_first(const SList *list) { return list ? list->head : nullptr; }

SListNode *slist_next(const SList *list, const SListNode *element) {
  return element ? element->next : nullptr;
}

SListNode *slist_pop_front(SList *list) {
  if (!list || !list->head) return nullptr;
  SListNode *first = list->head;
  list->head = first->next;
  // A tail left on the removed element would make the next push link behind it while head stayed
  // null.
  if (!list->head) list->tail = nullptr;
  first->next = nullptr;
  return first;
}
