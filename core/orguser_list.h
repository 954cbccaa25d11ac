// Department members (`g_orguser_list`, conf/orguserlist.xml): which
// accounts belong to which department path, both ways.
#pragma once

#include <string>

struct OrgUserList;

// The process-wide list.
OrgUserList *orguser_list();
// A separate empty list (tests); free with orguser_list_free.
OrgUserList *orguser_list_new();
void orguser_list_free(OrgUserList *list);

// Reads an orguserlist.xml text and publishes it in one step; waits delay
// seconds before freeing the old tables. False on a parse error (the old
// tables stay, the loaded flag is cleared).
bool orguser_list_load(OrgUserList *list, const char *text, int delay);
// True after a text parsed.
bool orguser_list_loaded(OrgUserList *list);
// The ","-joined accounts of a department path (any case); empty when none.
std::string orguser_list_members(OrgUserList *list, const char *path);
// The ","-joined department paths of an account (any case); empty when none.
std::string orguser_list_departments(OrgUserList *list, const char *account);
// True when one of the account's department paths equals (ignoring case)
// one of the ","-separated paths.
bool orguser_list_in_departments(OrgUserList *list, const char *account, const char *paths);
