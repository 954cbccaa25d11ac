// The score lists as delivery asks them: the system white and black lists
// (conf/whitelist.xml, conf/blacklist.xml), a domain's own lists (held by
// its DomainRecord) and an account's own whitelist.xml / blacklist.xml.
//
// The list objects, their files and their matching belong to the score-list
// module, which fills this table at start-up. Every entry may be null: a
// missing list or match function answers "not listed", so nothing is
// white-listed and nothing is blocked.
//
// Readers take no lock: the score-list module replaces a list's rules only
// after a hand-over delay and frees old rules through the deferred release,
// so a list pointer taken just before a reload stays readable.
#pragma once

#include <cstdint>

// One rule list loaded from one XML file (owned by the score-list module).
struct BlackList;

struct ScoreListOps {
  // g_system_whitelist and g_system_blacklist; null when not loaded (or
  // not enabled).
  const BlackList *(*system_whitelist)();
  const BlackList *(*system_blacklist)();
  // blacklist_match_ip: the address number (network byte order, as
  // Sys_x_InetAddr gives it) lies in an "ip" rule of list.
  bool (*match_ip)(const BlackList *list, uint32_t ip);
  // blacklist_match_address: an "address" rule's pattern matches text.
  bool (*match_address)(const BlackList *list, const char *text);
  // blacklist_match_domain: a "domain" rule's pattern matches text.
  bool (*match_domain)(const BlackList *list, const char *text);
  // An account's own list file at path (root element root_name, "whitelist"
  // or "blacklist"), loaded or taken from a cache by the score-list module;
  // held until file_release. Null when there is no such file.
  const BlackList *(*file_acquire)(const char *path, const char *root_name);
  void (*file_release)(const BlackList *list);
};

// Installs the table (copied; null clears every entry).
void scorelist_set_ops(const ScoreListOps *ops);
const ScoreListOps &scorelist_ops();

// Convenience checks over the installed table; false for a null list or
// text, an unset match function, or an IP text that is no dotted quad.
bool scorelist_match_ip_text(const BlackList *list, const char *ip);
bool scorelist_match_address(const BlackList *list, const char *text);
bool scorelist_match_domain(const BlackList *list, const char *text);
