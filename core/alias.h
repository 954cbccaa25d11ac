// The alias list (`g_alias_list`, conf/alias.xml): full addresses that map
// to an account (alias) or that delivery treats specially (subscribe,
// unsubscribe, department, address book).
#pragma once

#include <string>

enum AliasType : int {
  ALIAS_TYPE_ALIAS = 0,
  ALIAS_TYPE_SUBSCRIBE = 1,
  ALIAS_TYPE_UNSUBSCRIBE = 2,
  ALIAS_TYPE_DEPARTMENT = 3,
  ALIAS_TYPE_ADDRESSBOOK = 4,
};

struct AliasRecord {
  std::string name;         // the alias address, lower case
  std::string useraccount;  // the target address, lower case; may be empty
  int type = ALIAS_TYPE_ALIAS;
};

struct AliasList;

// The process-wide list.
AliasList *alias_list();
// A separate empty list (tests); free with alias_list_free.
AliasList *alias_list_new();
void alias_list_free(AliasList *list);

// Reads an alias.xml text and publishes the new entries in one step (the
// first entry of a name wins); waits delay seconds before freeing the old
// ones. False on a parse error (the old entries stay).
bool alias_list_load(AliasList *list, const char *text, int delay);
// Copies the entry of a full address (any case) into *out. False when none.
bool alias_list_find(AliasList *list, const char *name, AliasRecord *out);
// The same for user "@" domain (at most 255 characters).
bool alias_list_find_address(AliasList *list, const char *user, const char *domain,
                             AliasRecord *out);
// The type of a type text: "alias" 0, "subscribe" 1, "unsubscribe" 2,
// "department" 3, "addressbook" 4 (any case); anything else or null 0.
int alias_type_code(const char *type_text);

// Set-up step: loads <root>conf/alias.xml into alias_list().
int alias_list_setup();
