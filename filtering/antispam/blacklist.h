// Score lists: one rule list read from one XML file, with rules on IPv4
// networks ("ip"), addresses ("address") and domain names ("domain"), each
// with a score and a few attributes. The same type serves the plain
// membership tests (system and domain white and black lists, an account's
// own lists, the source white list) and the scoring of the anti-spam check
// (source list, DNS-list score lists, reverse-domain lists).
//
// A BlackList holds an immutable snapshot of its rules. A load builds a new
// snapshot aside and swaps it in whole; a reader takes the snapshot that is
// current for the length of one question, so no rule it walks is ever freed
// under it, and a file that does not parse keeps the snapshot loaded before.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/sys/ipnet.h"

// One "address" or "domain" rule (also the words of the theme list).
struct RuleItem {
  std::string pattern;      // element text, unescaped, leading "*" removed
  float score = 0;          // "score"
  int dns_type = 0;         // "dnstype": 1 for TXT
  int content_kind = 0;     // "contentrbltype": 1 EMAIL, 2 TEL, else 0
  std::string subtest;      // "subtest"
  std::string description;  // "desc"
  bool regex = false;       // "pcre" equal to "true"
};

// One "ip" rule.
struct IpRule {
  IpNet net{};
  float score = 0;
  int dns_type = 0;
  std::string subtest;
  std::string description;
  bool regex = false;
  int content_kind = 0;
};

// The rules of one load, never changed once published.
struct BlackListRules {
  std::vector<IpRule> ip;
  std::vector<RuleItem> address;
  std::vector<RuleItem> domain;
  bool empty() const { return ip.empty() && address.empty() && domain.empty(); }
};

struct BlackList {
  mutable std::mutex mutex;                    // guards rules and file_time
  std::shared_ptr<const BlackListRules> rules;  // null until the first load
  int64_t file_time = 0;                       // write time of the file last read (ns)
};

// The current rules (null for a null list or before any load).
std::shared_ptr<const BlackListRules> blacklist_rules(const BlackList *list);
// Replaces the rules (null empties the list).
void blacklist_publish(BlackList *list, std::shared_ptr<const BlackListRules> rules);
// True when the list has any rule.
bool blacklist_has_rules(const BlackList *list);
// Empties the list.
void blacklist_clear(BlackList *list);
int64_t blacklist_file_time(const BlackList *list);

// Parses an XML text into a new rule set. The root element's name must
// begin with root_name (compared over root_name's length, ignoring case),
// else the set is empty. Null on a parse error, with *error (when given) set
// to the parser's text.
std::shared_ptr<BlackListRules> blacklist_parse(const char *text, const char *root_name,
                                                std::string *error);
// Loads the file at path into list: 0 when loaded or when the file cannot be
// read (the rules stay), 1 on a parse error (logged "Error in Black List
// file(%s): %s", the rules stay). The file's write time is stored when its
// status can be read. delay: seconds to wait after the swap before the old
// rules are let go by this call.
int blacklist_load_xml(BlackList *list, const char *path, const char *root_name, int delay);

// Membership: true at the first matching rule; false for a null or empty
// list and a null text. ip is an address number in network order.
bool blacklist_match_ip(const BlackList *list, uint32_t ip);
// An "address" / "domain" rule's pattern (a case-insensitive regular
// expression found anywhere in the text) matches.
bool blacklist_match_address(const BlackList *list, const char *text);
bool blacklist_match_domain(const BlackList *list, const char *text);
// "domain" rules: a plain rule matches a text that ends with it (ignoring
// case); a rule with "pcre" matches as a regular expression.
bool blacklist_match_domain_suffix(const BlackList *list, const char *text);
bool blacklist_has_domain_rules(const BlackList *list);

// Scores: the sum of the scores of every matching rule. With want set, each
// match appends an entry to *description (";" between entries).
float blacklist_score_ip(const BlackList *list, uint32_t ip, bool want, std::string *description);
float blacklist_score_address(const BlackList *list, const char *text, bool want,
                              std::string *description);
float blacklist_score_domain(const BlackList *list, const char *text, bool want,
                             std::string *description);
// Every "domain" rule is a DNS list zone asked for the client address
// (never for 255.255.255.255, the invalid-address value).
float blacklist_score_rbl(const BlackList *list, uint32_t ip, bool want, std::string *description);
// Every "domain" rule of content kind kind is a zone asked for name (a
// dotted IPv4 name is asked in reversed-octet form); entry "zone|name;score".
float blacklist_score_content(const BlackList *list, const char *name, int kind, bool want,
                              std::string *description);
