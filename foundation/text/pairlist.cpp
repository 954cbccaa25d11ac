// PairList: release of name/value lists.
#include "foundation/text/pairlist.h"

#include "foundation/sys/sys_x.h"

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
