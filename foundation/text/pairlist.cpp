// PairList: building and release of name/value lists.
#include "foundation/text/pairlist.h"

#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

// Grows a list through head and tail pointers that the caller keeps, and releases it from any of
// its nodes. A new node's next is never assigned, so the end of the list rests on Sys_x_Alloc
// returning zeroed memory.
bool pairlist_append(PairList **head, PairList **tail, const char *name, const char *value) {
  auto *node = static_cast<PairList *>(Sys_x_Alloc(sizeof(PairList)));
  if (!node) return false;
  node->name = str_dup(name);
  node->value = str_dup(value);
  if (!node->name || !node->value) {
    // The node is not linked yet, so only it is freed.
    pairlist_free(node);
    return false;
  }
  node->previous = *tail;
  if (*tail)
    (*tail)->next = node;
  else
    *head = node;
  *tail = node;
  return true;
}

void pairlist_free(PairList *list) {
  if (!list) return;
  while (list->previous) list = list->previous;
  while (list) {
    PairList *next = list->next;
    Sys_x_Free(list->name);
    Sys_x_Free(list->value);
    Sys_x_Free(list);
    list = next;
  }
}
