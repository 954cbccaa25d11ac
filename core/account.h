// Account files: account.xml and module.xml in the account's home
// directory, the cache of account.xml texts (`g_account_cache`, on with
// SYS_USE_TXTUSERCACHE) with its expiry thread, and the user-list helpers
// behind "*" entries of recipient lists.
#pragma once

#include <string>
#include <vector>

struct UserInfo;
struct PairList;

// The account of user in domain from its files: null when the domain is not
// served, a name fails safe_name_ok, or nothing could be read (then, with
// SMTP_ENABLE_NOBODY, the catch-all "nobody" record of "root").
UserInfo *account_load(const char *domain, const char *user);
// Reads an account.xml text into a new record (the name asked for when the
// file gives no username). Without text: the catch-all record or null (see
// account_load). Null, logged, on a parse error.
UserInfo *account_parse_xml(const char *text, const char *domain, const char *user);
// Applies a module.xml text to the record; a parse error is logged and
// changes nothing. path names the file in the log line.
void account_parse_module_xml(UserInfo *user, const char *text, const char *path);

// Set-up step: creates the cache and starts its expiry thread (once).
// Returns 0, or the thread error.
int account_cache_start();
// Ends the expiry thread and waits for it (within about a second).
void account_cache_stop();
// Removes the cache entries not used for SYS_CLEAR_TXTUSERCACHE_INTERVAL
// seconds before now (seconds since 1970); returns how many went. One pass
// of the expiry thread.
int account_cache_sweep(int64_t now);
// Number of cached texts (tests).
int account_cache_count();

// (user, domain) nodes (name = user, value = domain) of a comma-separated
// address list; entries without "@" are skipped. Free with pairlist_free.
PairList *account_parse_user_list(const char *text);
// (user, domain) nodes of every user directory of domain under every store
// root whose name matches pattern (wildcards, any case), then, with
// DISTRIBUTE_CLIENT_ENABLE, the matching users known from other nodes.
PairList *account_list_domain_users(const char *domain, const char *pattern);
// Names of the served domains that match pattern (wildcards, any case).
std::vector<std::string> account_match_user_names(const char *pattern);
