// Reader of the network-control rule files: root element network_control,
// one control element per rule with an action and a cond child.
#include "core/netctl_rules.h"

#include "foundation/sys/file.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"

#include <memory>
#include <string>

namespace {

// Lets unique_ptr free the document on every return path.
struct DocFree {
  void operator()(XmlDoc *d) const { xml_doc_free(d); }
};

// A reader's new text as std::string ("" for null).
std::string take(char *text) {
  std::string s = text ? text : "";
  Sys_x_Free(text);
  return s;
}

// The answer is stored directly as an enum value, so each word list must keep the order of its
// enum, and -1 for an unknown word equals the NONE value.
int word_index(const std::string &word, const char *const *words, int count) {
  for (int i = 0; i < count; ++i)
    if (str_compare_nocase(word.c_str(), words[i]) == 0) return i;
  return -1;
}

// "N/M" for freq (the slash neither first nor last), "N" for concurrent.
void parse_action_text(NetctlRule *r) {
  // "3/60" gives max_count 3 and period 60. Both halves are checked before either is stored, so
  // "/60", "2/" or "abc" leaves both at -1.
  const std::string &t = r->action_text;
  if (r->action_type == NETCTL_ACTION_FREQ) {
    size_t slash = t.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= t.size()) return;
    int n = str_to_int_default(t.substr(0, slash).c_str(), -1);
    int m = str_to_int_default(t.substr(slash + 1).c_str(), -1);
    if (n < 0 || m < 0) return;
    r->max_count = n;
    r->period = m;
  } else if (r->action_type == NETCTL_ACTION_CONCURRENT) {
    r->max_count = str_to_int_default(t.c_str(), -1);
  }
}

// An address, or an address and a dotted mask joined by a slash.
void parse_network(NetctlRule *r) {
  std::string text = r->value;
  size_t slash = text.find('/');
  // Without a slash, find gives npos and substr takes the whole text.
  std::string addr = text.substr(0, slash);
  std::string mask = slash == std::string::npos ? "" : text.substr(slash + 1);
  const char *parts[2] = {addr.c_str(), mask.c_str()};
  r->net_valid = ipnet_parse(parts, mask.empty() ? 1 : 2, &r->net) == 0;
}

// Missing parts keep the defaults of NetctlRule, so an incomplete control element still yields a
// rule and is counted as one.
NetctlRule read_rule(const XmlElement *control) {
  static const char *const kActions[] = {"freq", "concurrent", "reject"};
  static const char *const kConds[] = {"from", "rcpt", "fromdomain", "rcptdomain", "ip", "all"};
  NetctlRule r;
  std::string enable = take(xml_attribute_text(control, "enable"));
  // Only "false", in any case, disables a rule; a missing attribute leaves it enabled.
  r.enabled = str_compare_nocase(enable.c_str(), "false") != 0;
  r.name = take(xml_attribute_text(control, "name"));
  if (const XmlElement *action = xml_element_child(control, "action")) {
    r.action_type = word_index(take(xml_attribute_text(action, "type")), kActions, 3);
    r.action_text = take(xml_element_text(action));
    parse_action_text(&r);
  }
  if (const XmlElement *cond = xml_element_child(control, "cond")) {
    r.cond_type = word_index(take(xml_attribute_text(cond, "type")), kConds, 6);
    if (const XmlElement *mode = xml_element_first_child(cond)) {
      // Only the first child of cond is read, and any name other than exclude means include.
      r.include = !xml_element_is(mode, "exclude");
      r.value = take(xml_element_text(mode));
    }
    // Has to follow the reading of value, which parse_network splits.
    if (r.cond_type == NETCTL_COND_IP) parse_network(&r);
  }
  return r;
}

}  // namespace

int netctl_rules_parse(const char *xml, std::vector<NetctlRule> *rules, std::string *error) {
  char *err = nullptr;
  std::unique_ptr<XmlDoc, DocFree> doc(xml_doc_parse(xml ? xml : "", &err));
  if (!doc) {
    *error = take(err);
    return 1;
  }
  // Cleared only after a successful parse, so the caller's rules survive an error.
  rules->clear();
  const XmlElement *root = xml_doc_root(doc.get());
  for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e))
    if (xml_element_is(e, "control")) rules->push_back(read_rule(e));
  return 0;
}

// On failure, a null path included, text stays untouched.
int netctl_rules_read_file(const char *path, std::string *text) {
  char *data = path ? file_read_all(path) : nullptr;
  if (!data) return 1;
  *text = take(data);
  return 0;
}
