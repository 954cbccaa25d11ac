// PairList: a doubly linked list of name/value strings, owned by the list.
#pragma once

struct PairList {
  PairList *previous;
  PairList *next;
  char *name;   // Sys_x_Alloc
  char *value;  // Sys_x_Alloc
};

// Frees every node of the list reached from list with its name and value;
// null-safe.
void pairlist_free(PairList *list);
