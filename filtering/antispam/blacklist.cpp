// Score lists: the XML reader, the snapshot swap, and the match and score
// questions over one snapshot.
#include "filtering/antispam/blacklist.h"

#include <cstring>
#include <utility>

#include "filtering/antispam/spam_desc.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/regex.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"
#include "transport/dnsbl/dnsbl.h"

namespace {

// Turns XML rule files into immutable rule sets and answers match and score questions over them.
// blacklist_load_xml reads a file, blacklist_parse builds a new set without touching the list, and
// blacklist_publish swaps it in under the mutex. Each question takes its own shared_ptr through
// blacklist_rules, so the lock covers just the pointer copy and not the regex or DNS work that
// follows. The membership calls stop at the first hit, while the scoring calls go through
// score_rules, which visits every rule.
constexpr uint32_t kInvalidIp = 0xFFFFFFFFu;

// A new text from the allocator, or "" for null.
std::string take(char *text) {
  // The copy has to come before the free, because text is gone afterwards; the caller is left with
  // nothing to release.
  std::string out = text ? text : "";
  Sys_x_Free(text);
  return out;
}

bool name_begins(const char *name, const char *prefix) {
  // Only prefix's own length is compared, so "ip" accepts "ipaddr" as well as "IP".
  return str_ncompare_nocase(name, prefix, strlen(prefix)) == 0;
}

// The attributes every rule kind carries.
struct Attributes {
  float score = 0;
  int dns_type = 0;
  int content_kind = 0;
  std::string subtest, description;
  bool regex = false;
};

Attributes read_attributes(const XmlElement *e) {
  Attributes a;
  // A null attribute text becomes "" in take, which atof reads as 0, so such a rule can match but
  // adds nothing to a sum.
  a.score = float(atof(take(xml_attribute_text(e, "score")).c_str()));
  a.dns_type = str_compare_nocase(take(xml_attribute_text(e, "dnstype")).c_str(), "TXT") == 0;
  std::string kind = take(xml_attribute_text(e, "contentrbltype"));
  a.content_kind = !str_compare_nocase(kind.c_str(), "EMAIL") ? 1
                   : !str_compare_nocase(kind.c_str(), "TEL") ? 2
                                                              : 0;
  a.subtest = take(xml_attribute_text(e, "subtest"));
  a.description = take(xml_attribute_text(e, "desc"));
  a.regex = str_compare_nocase(take(xml_attribute_text(e, "pcre")).c_str(), "true") == 0;
  return a;
}

bool read_ip(const std::string &value, const Attributes &a, IpRule *rule) {
  std::string text = value;
  const char *parts[2] = {text.c_str(), nullptr};
  int count = 1;
  size_t slash = text.find('/');
  if (slash != std::string::npos) {
    text[slash] = '\0';
    parts[1] = text.c_str() + slash + 1;
    count = 2;
  }
  // On failure the rule is left unfilled and false makes blacklist_parse drop this one element;
  // the rest of the file still loads.
  if (ipnet_parse(parts, count, &rule->net) != 0) return false;
  rule->score = a.score;
  rule->dns_type = a.dns_type;
  rule->subtest = a.subtest;
  rule->description = a.description;
  rule->regex = a.regex;
  rule->content_kind = a.content_kind;
  return true;
}

RuleItem read_item(const std::string &value, const Attributes &a) {
  RuleItem item;
  // A text of stars only gives npos, which min caps at size() so that substr returns "" instead of
  // throwing. "***x.example" is cut at index 3 and leaves "x.example"; stars further in are kept.
  item.pattern = value.substr(std::min(value.find_first_not_of('*'), value.size()));
  item.score = a.score;
  item.dns_type = a.dns_type;
  item.content_kind = a.content_kind;
  item.subtest = a.subtest;
  item.description = a.description;
  item.regex = a.regex;
  return item;
}

bool pattern_matches(const std::string &pattern, const char *text) {
  return regex_test(pattern.c_str(), text) > 0;
}

bool suffix_matches(const RuleItem &rule, const char *text) {
  // The regex flag decides something only here. The other address and domain text matches and
  // scores hand the pattern to regex_test whatever the flag says.
  if (rule.regex) return pattern_matches(rule.pattern, text);
  return str_ends_with_nocase(text, rule.pattern.c_str());
}

// Sum over the rules that match, with "<entry>;<score>" per match.
template <class Rule, class Match, class Name>
float score_rules(const std::vector<Rule> &rules, Match match, Name name, bool want,
                  std::string *description) {
  float sum = 0;
  for (const Rule &rule : rules) {
    if (!match(rule)) continue;
    sum += rule.score;
    // name(rule) is called only when text is wanted, so the sum is the same either way and no
    // entry is formatted for nothing.
    if (want && description) spam_desc_append(description, name(rule).c_str(), rule.score);
  }
  return sum;
}

}  // namespace

std::shared_ptr<const BlackListRules> blacklist_rules(const BlackList *list) {
  if (!list) return nullptr;
  // Copying a shared_ptr while blacklist_publish replaces it would be a data race, so the copy is
  // made under the lock; the caller then reads the set without it.
  std::lock_guard<std::mutex> guard(list->mutex);
  return list->rules;
}

void blacklist_publish(BlackList *list, std::shared_ptr<const BlackListRules> rules) {
  if (!list) return;
  // Declared outside the locked block so that, when this is the last reference, the old rules are
  // freed after the mutex is released and readers do not wait for it.
  std::shared_ptr<const BlackListRules> old;
  {
    std::lock_guard<std::mutex> guard(list->mutex);
    old = std::exchange(list->rules, std::move(rules));
  }
  // old is let go here; a reader still holding it keeps it alive.
}

bool blacklist_has_rules(const BlackList *list) {
  auto rules = blacklist_rules(list);
  return rules && !rules->empty();
}

void blacklist_clear(BlackList *list) { blacklist_publish(list, nullptr); }

int64_t blacklist_file_time(const BlackList *list) {
  if (!list) return 0;
  std::lock_guard<std::mutex> guard(list->mutex);
  return list->file_time;
}

std::shared_ptr<BlackListRules> blacklist_parse(const char *text, const char *root_name,
                                                std::string *error) {
  char *parse_error = nullptr;
  XmlDoc *doc = xml_doc_parse(text ? text : "", &parse_error);
  if (!doc) {
    if (error) *error = parse_error ? parse_error : "parse error";
    Sys_x_Free(parse_error);
    return nullptr;
  }
  auto rules = std::make_shared<BlackListRules>();
  const XmlElement *root = xml_doc_root(doc);
  // A root that does not fit leaves an empty set, not null. blacklist_load_xml takes that as a
  // good load and replaces the current rules with none.
  if (root && root_name && name_begins(xml_element_name(root), root_name)) {
    for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
      char *raw = xml_element_text(e);
      if (!raw) continue;  // no text node first: not a rule
      std::string value = take(raw);
      Attributes a = read_attributes(e);
      const char *name = xml_element_name(e);
      if (name_begins(name, "ip")) {
        IpRule rule;
        if (read_ip(value, a, &rule)) rules->ip.push_back(std::move(rule));
      } else if (name_begins(name, "address")) {
        rules->address.push_back(read_item(value, a));
      } else if (name_begins(name, "domain")) {
        rules->domain.push_back(read_item(value, a));
      }
    }
  }
  xml_doc_free(doc);
  return rules;
}

int blacklist_load_xml(BlackList *list, const char *path, const char *root_name, int delay) {
  if (!list || !path) return 0;
  char *text = file_read_all(path);
  if (!text) return 0;
  FileStat st{};
  bool stamped = Sys_x_Stat(path, &st) == 0;
  std::string error;
  std::shared_ptr<const BlackListRules> rules = blacklist_parse(text, root_name, &error);
  Sys_x_Free(text);
  // The time is stored even when the parse failed, so a caller comparing write times does not read
  // the same broken text again until the file changes.
  if (stamped) {
    std::lock_guard<std::mutex> guard(list->mutex);
    list->file_time = st.write_time_ns;
  }
  if (!rules) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 890, "Error in Black List file(%s): %s", path,
               error.c_str());
    return 1;
  }
  // Holding the replaced set here keeps blacklist_publish from dropping its last reference, so it
  // lives at least until the sleep ends. A first load has no old set and skips the wait; otherwise
  // the calling thread blocks for the whole delay.
  std::shared_ptr<const BlackListRules> old = blacklist_rules(list);
  blacklist_publish(list, std::move(rules));
  if (old && delay > 0) Sys_x_Sleep(delay);
  return 0;
}

bool blacklist_match_ip(const BlackList *list, uint32_t ip) {
  auto rules = blacklist_rules(list);
  if (!rules) return false;
  for (const IpRule &rule : rules->ip)
    if (ipnet_contains(&rule.net, ip)) return true;
  return false;
}

bool blacklist_match_address(const BlackList *list, const char *text) {
  auto rules = blacklist_rules(list);
  if (!rules || !text) return false;
  for (const RuleItem &rule : rules->address)
    if (pattern_matches(rule.pattern, text)) return true;
  return false;
}

bool blacklist_match_domain(const BlackList *list, const char *text) {
  auto rules = blacklist_rules(list);
  if (!rules || !text) return false;
  // The pattern may match anywhere, so "bad.example" hits both "mail.bad.example" and
  // "bad.example.org"; blacklist_match_domain_suffix refuses the second for a plain rule.
  for (const RuleItem &rule : rules->domain)
    if (pattern_matches(rule.pattern, text)) return true;
  return false;
}

bool blacklist_match_domain_suffix(const BlackList *list, const char *text) {
  auto rules = blacklist_rules(list);
  if (!rules || !text) return false;
  for (const RuleItem &rule : rules->domain)
    if (suffix_matches(rule, text)) return true;
  return false;
}

bool blacklist_has_domain_rules(const BlackList *list) {
  auto rules = blacklist_rules(list);
  return rules && !rules->domain.empty();
}

float blacklist_score_ip(const BlackList *list, uint32_t ip, bool want, std::string *description) {
  auto rules = blacklist_rules(list);
  if (!rules) return 0;
  return score_rules(
      rules->ip, [&](const IpRule &r) { return ipnet_contains(&r.net, ip); },
      [](const IpRule &r) {
        char text[64];
        // Copied into a std::string because the buffer ends with this lambda.
        return std::string(ipnet_format(text, sizeof text, &r.net));
      },
      want, description);
}

namespace {

float score_items(const std::vector<RuleItem> &items, const char *text, bool want,
                  std::string *description) {
  if (!text) return 0;
  return score_rules(
      items, [&](const RuleItem &r) { return pattern_matches(r.pattern, text); },
      [](const RuleItem &r) { return r.pattern; }, want, description);
}

}  // namespace

float blacklist_score_address(const BlackList *list, const char *text, bool want,
                              std::string *description) {
  auto rules = blacklist_rules(list);
  return rules ? score_items(rules->address, text, want, description) : 0;
}

float blacklist_score_domain(const BlackList *list, const char *text, bool want,
                             std::string *description) {
  auto rules = blacklist_rules(list);
  return rules ? score_items(rules->domain, text, want, description) : 0;
}

float blacklist_score_rbl(const BlackList *list, uint32_t ip, bool want, std::string *description) {
  auto rules = blacklist_rules(list);
  if (!rules || ip == kInvalidIp) return 0;
  char ip_text[SYS_ADDR_TEXT_SIZE];
  Sys_x_IpToText(ip, ip_text);
  return score_rules(
      rules->domain,
      [&](const RuleItem &r) {
        // Zones are asked one after another on the calling thread, so the time taken can grow with
        // the number of rules. The rule's subtest is not passed on here, unlike in the dotted-quad
        // branch of blacklist_score_content.
        return dnsbl_query_ip(ip_text, r.pattern.c_str(), r.dns_type, nullptr);
      },
      [](const RuleItem &r) { return r.pattern; }, want, description);
}

float blacklist_score_content(const BlackList *list, const char *name, int kind, bool want,
                              std::string *description) {
  auto rules = blacklist_rules(list);
  if (!rules || !name || !*name) return 0;
  bool is_ip = ip_is_dotted_quad(name) != nullptr;
  return score_rules(
      rules->domain,
      [&](const RuleItem &r) {
        // Checked before the query, so zones of another kind cost no DNS question. A rule without
        // a known contentrbltype has kind 0 and is asked only when kind is 0.
        if (r.content_kind != kind) return false;
        if (is_ip)
          return dnsbl_query_ip(name, r.pattern.c_str(), r.dns_type,
                                r.subtest.empty() ? nullptr : r.subtest.c_str());
        return dnsbl_query_name(name, r.pattern.c_str(), r.dns_type, nullptr);
      },
      [&](const RuleItem &r) { return r.pattern + "|" + name; }, want, description);
}
