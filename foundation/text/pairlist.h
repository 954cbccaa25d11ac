// PairList: a doubly linked list of name/value strings, owned by the list.
#pragma once

struct PairList {
  PairList *previous;
  PairList *next;
  char *name;   // Sys_x_Alloc
  char *value;  // Sys_x_Alloc
};

// Appends a (name, value) node, both copied, after *tail (the first node
// goes into *head as well); false when memory runs out (the list is as it
// was).
bool pairlist_append(PairList **head, PairList **tail, const char *name, const char *value);
// Frees every node of the list reached from list with its name and value;
// null-safe.
void pairlist_free(PairList *list);
