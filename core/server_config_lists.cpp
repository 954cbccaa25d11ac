// The list readers of server.xml: listeners, gateway rules and exceptions,
// remote-gateway conditions, relay rules, send-failure conditions, remote
// gateways, approval pairs and the no-auth networks.
//
// Each entry is built from its children and then kept or dropped by the
// entry's own rule; a dropped entry costs nothing, since lists are values of
// the configuration being read and not yet visible to anyone.
#include "core/server_config_private.h"

#include "foundation/sys/ipnet.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/password.h"
#include "foundation/text/xml.h"

#include <cstdlib>
#include <cstring>

namespace {

// Folds ASCII letters only and without the locale, so the bytes of UTF-8 text pass through
// unchanged and compare exactly.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Text made of nothing but blanks comes back empty, which is how the splitters below recognise an
// item to skip.
std::string trim_blanks(const std::string &text) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(start, end - start + 1);
}

// Shared by the five listener lists. Entries are appended to out, so without config_clear_lists
// before a read the old listeners would stay.
void parse_listeners(std::vector<ListenerAddress> &out, const XmlElement *list) {
  for (const XmlElement *entry = xml_element_first_child(list); entry;
       entry = xml_element_next(entry)) {
    if (!xml_element_is(entry, "LISTENER")) continue;
    ListenerAddress listener;
    bool has_address = false;
    for (const XmlElement *child = xml_element_first_child(entry); child;
         child = xml_element_next(child)) {
      if (xml_element_is(child, "IP")) {
        std::optional<std::string> text = config_text(child);
        // A later IP child replaces both the text and this flag, so an address followed by an IP
        // element without text drops the listener.
        has_address = text.has_value();
        listener.address = text.value_or("");
      } else if (xml_element_is(child, "PORT")) {
        listener.port = xml_element_int(child);
      } else if (xml_element_is(child, "SSL")) {
        listener.tls = xml_element_bool(child);
      }
    }
    uint32_t number = 0;
    bool address_ok = has_address && (config_equal_nocase(listener.address.c_str(), "all") ||
                                      config_parse_ipv4(listener.address, &number));
    if (address_ok && listener.port > 0) out.push_back(std::move(listener));
  }
}

struct Prefix {
  const char *text;
  int type;
};

// Longest prefixes that share a start come first, though the colons already
// keep "FROM:" from matching "FROMDOMAIN:".
constexpr Prefix kConditionPrefixes[] = {
    {"ALL:", CONFIG_RULE_ALL},
    {"IP:", CONFIG_RULE_IP},
    {"FROMDOMAIN:", CONFIG_RULE_FROMDOMAIN},
    {"FROM:", CONFIG_RULE_FROM},
    {"RCPTDOMAIN:", CONFIG_RULE_RCPTDOMAIN},
    {"RCPTNOTLOCAL:", CONFIG_RULE_RCPTNOTLOCAL},
    {"RCPT:", CONFIG_RULE_RCPT},
};

// Types a rule from the leading prefix of its condition.
void type_condition(ConfigRule &rule) {
  // The first matching prefix decides and ends the search. When none matches, as for "HOST:x", the
  // rule keeps the type and empty value it came with, and rule_matches never hits it.
  for (const Prefix &p : kConditionPrefixes) {
    if (!config_starts_nocase(rule.condition, p.text)) continue;
    rule.type = p.type;
    // ALL and RCPTNOTLOCAL take no argument, so text behind their colon is ignored. For the others
    // the rest is kept exactly, blanks included: "FROM:boss@" leaves "boss@".
    if (p.type != CONFIG_RULE_ALL && p.type != CONFIG_RULE_RCPTNOTLOCAL) {
      rule.value = rule.condition.substr(std::strlen(p.text));
    }
    // A network that does not parse leaves has_net false. The rule keeps its place in the list but
    // cannot match a client.
    if (p.type == CONFIG_RULE_IP) rule.has_net = config_parse_net(rule.value, &rule.net);
    return;
  }
}

bool is_gateway_entry(const XmlElement *entry) {
  return xml_element_is(entry, "GATEWAY") || xml_element_is(entry, "GATEWAYCONDITION");
}

struct TypeName {
  const char *name;
  int type;
};

// The types of kConditionPrefixes without the colon, for lists whose entries name the type by an
// element instead of a prefix.
constexpr TypeName kTypeNames[] = {
    {"ALL", CONFIG_RULE_ALL},   {"IP", CONFIG_RULE_IP},
    {"FROM", CONFIG_RULE_FROM}, {"FROMDOMAIN", CONFIG_RULE_FROMDOMAIN},
    {"RCPT", CONFIG_RULE_RCPT}, {"RCPTDOMAIN", CONFIG_RULE_RCPTDOMAIN},
    {"RCPTNOTLOCAL", CONFIG_RULE_RCPTNOTLOCAL},
};

// A name outside the table, or a null one, gives CONFIG_RULE_UNSET. config_parse_allowrelays skips
// such a child, while config_parse_gateway_conditions keeps a rule that matches nothing.
int type_by_name(const char *name) {
  for (const TypeName &t : kTypeNames) {
    if (config_equal_nocase(t.name, name)) return t.type;
  }
  return CONFIG_RULE_UNSET;
}

}  // namespace

// xml_element_text hands over a buffer that must go back through Sys_x_Free, so the text is copied
// and the buffer released here.
std::optional<std::string> config_text(const XmlElement *element) {
  char *text = xml_element_text(element);
  if (!text) return std::nullopt;
  std::string out = text;
  Sys_x_Free(text);
  return out;
}

// Two nulls are not equal either. The loop stops at the end of a or at the first difference, and
// the last comparison tells which: for "IP" and "IPX" it sets the end mark against 'X' and fails.
// A shorter b also stops the loop, so neither text is read past its end.
bool config_equal_nocase(const char *a, const char *b) {
  if (!a || !b) return false;
  for (; *a && lower(*a) == lower(*b); ++a, ++b) {
  }
  return lower(*a) == lower(*b);
}

bool config_starts_nocase(const std::string &text, const char *prefix) {
  size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

bool config_parse_ipv4(const std::string &text, uint32_t *out) {
  uint32_t number = Sys_x_InetAddr(text.c_str());
  if (number == 0xFFFFFFFFu) return false;
  *out = number;
  return true;
}

bool config_parse_net(const std::string &text, IpNet *out) {
  size_t slash = text.find('/');
  // Without a slash find gives npos and substr takes the whole text. Blanks around each half are
  // dropped.
  std::string address = trim_blanks(text.substr(0, slash));
  std::string mask = slash == std::string::npos ? std::string() : trim_blanks(text.substr(slash + 1));
  const char *parts[2] = {address.c_str(), mask.c_str()};
  return ipnet_parse(parts, slash == std::string::npos ? 1 : 2, out) == 0;
}

std::vector<IpNet> config_parse_ip_list(const std::string &text) {
  std::vector<IpNet> nets;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of(";,", start);
    if (end == std::string::npos) end = text.size();
    std::string item = trim_blanks(text.substr(start, end - start));
    IpNet net;
    if (!item.empty() && config_parse_net(item, &net)) nets.push_back(net);
    start = end + 1;
  }
  return nets;
}

// Adds to out without emptying it. "a : b; ;c" gives the pairs a with b and c with
// postmaster@root; the blank item in the middle is dropped.
void config_parse_approvals(const std::string &text, std::vector<ApprovalPair> &out) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string item = trim_blanks(text.substr(start, end - start));
    // Moved on before the blank check, since the continue below would otherwise meet the same item
    // forever.
    start = end + 1;
    if (item.empty()) continue;
    size_t colon = item.find(':');
    if (colon == std::string::npos) {
      out.push_back({item, "postmaster@root"});
    } else {
      out.push_back({trim_blanks(item.substr(0, colon)), trim_blanks(item.substr(colon + 1))});
    }
  }
}

void config_clear_lists(ServerConfig &config) {
  config.smtp_listeners.clear();
  config.pop3_listeners.clear();
  config.imap4_listeners.clear();
  config.xmpp_c2s_listeners.clear();
  config.xmpp_s2s_listeners.clear();
  config.gateways.clear();
  config.gateway_excepts.clear();
  // Both numbers are positions in config.gateways, so they must be reset together with that list;
  // left alone they could point past its end or at an unrelated rule. -1 means no such rule.
  config.gateway_all_rule = -1;
  config.gateway_rcptnotlocal_rule = -1;
  config.allow_relays.clear();
  config.approve_accounts.clear();
  config.approve_rcpt_accounts.clear();
  config.remote_gateway_conditions.clear();
  config.sendfail_conds.clear();
  config.remote_gateways.clear();
  // These flags say whether the latest file named the port, so they start over with the lists
  // while the port numbers themselves stay.
  config.smtp_port_key = false;
  config.pop3_port_key = false;
  config.imap4_port_key = false;
}

void config_parse_smtp_listeners(ServerConfig &config, const XmlElement *list) {
  parse_listeners(config.smtp_listeners, list);
}
void config_parse_pop3_listeners(ServerConfig &config, const XmlElement *list) {
  parse_listeners(config.pop3_listeners, list);
}
void config_parse_imap4_listeners(ServerConfig &config, const XmlElement *list) {
  parse_listeners(config.imap4_listeners, list);
}
void config_parse_xmpp_c2s_listeners(ServerConfig &config, const XmlElement *list) {
  parse_listeners(config.xmpp_c2s_listeners, list);
}
void config_parse_xmpp_s2s_listeners(ServerConfig &config, const XmlElement *list) {
  parse_listeners(config.xmpp_s2s_listeners, list);
}

void config_parse_gateways(ServerConfig &config, const XmlElement *list) {
  for (const XmlElement *entry = xml_element_first_child(list); entry;
       entry = xml_element_next(entry)) {
    if (!is_gateway_entry(entry)) continue;
    std::optional<std::string> condition = config_text(xml_element_child(entry, "CONDITION"));
    std::optional<std::string> forward = config_text(xml_element_child(entry, "FORWARD"));
    // A gateway needs both texts, but not a known prefix: an entry of unknown type is kept and
    // holds its position.
    if (!condition || !forward) continue;
    ConfigRule rule;
    rule.condition = *condition;
    rule.forward = *forward;
    type_condition(rule);
    // Taken before push_back, so it is the index the rule is about to get. With several ALL rules
    // the last one wins, and likewise for RCPTNOTLOCAL.
    int index = static_cast<int>(config.gateways.size());
    if (rule.type == CONFIG_RULE_ALL) config.gateway_all_rule = index;
    if (rule.type == CONFIG_RULE_RCPTNOTLOCAL) config.gateway_rcptnotlocal_rule = index;
    config.gateways.push_back(std::move(rule));
  }
}

void config_parse_gateway_excepts(ServerConfig &config, const XmlElement *list) {
  for (const XmlElement *entry = xml_element_first_child(list); entry;
       entry = xml_element_next(entry)) {
    if (!is_gateway_entry(entry)) continue;
    std::optional<std::string> condition = config_text(xml_element_child(entry, "CONDITION"));
    if (!condition) continue;
    ConfigRule rule;
    rule.condition = *condition;
    type_condition(rule);
    // Relies on the numeric order of the CONFIG_RULE constants. The range leaves out ALL, which
    // would match every message, RCPTNOTLOCAL, and conditions without a known prefix.
    if (rule.type >= CONFIG_RULE_IP && rule.type <= CONFIG_RULE_RCPTDOMAIN) {
      config.gateway_excepts.push_back(std::move(rule));
    }
  }
}

void config_parse_gateway_conditions(ServerConfig &config, const XmlElement *list) {
  for (const XmlElement *entry = xml_element_first_child(list); entry;
       entry = xml_element_next(entry)) {
    if (!is_gateway_entry(entry)) continue;
    // Each child overwrites the entry: the last one counts.
    std::optional<std::string> type_name, value;
    for (const XmlElement *child = xml_element_first_child(entry); child;
         child = xml_element_next(child)) {
      type_name = xml_element_name(child);
      // Assigned even when the child has no text, so a last child without text drops the entry
      // although an earlier one had a value.
      value = config_text(child);
    }
    if (!type_name || !value) continue;
    ConfigRule rule;
    rule.condition = *type_name;
    rule.type = type_by_name(type_name->c_str());
    rule.value = *value;
    // The client network of an IP condition, so that it can match.
    if (rule.type == CONFIG_RULE_IP) rule.has_net = config_parse_net(rule.value, &rule.net);
    config.remote_gateway_conditions.push_back(std::move(rule));
  }
}

// Several children do not combine into one stricter rule: each known one replaces what the one
// before set, so the last known child alone decides.
void config_parse_allowrelays(ServerConfig &config, const XmlElement *list) {
  for (const XmlElement *entry = xml_element_first_child(list); entry;
       entry = xml_element_next(entry)) {
    if (!xml_element_is(entry, "ALLOWRELAY")) continue;
    ConfigRule rule;
    for (const XmlElement *child = xml_element_first_child(entry); child;
         child = xml_element_next(child)) {
      int type = type_by_name(xml_element_name(child));
      // Unknown names and ALL are passed over, which keeps an ALL child from opening the relay to
      // everyone.
      if (type <= CONFIG_RULE_ALL) continue;
      std::string text = config_text(child).value_or("");
      rule.type = type;
      rule.condition = xml_element_name(child);
      // Clears what an earlier child left, so that after FROM and then IP the rule carries no
      // stale pattern and has_net speaks for this child alone.
      rule.value.clear();
      rule.has_net = false;
      switch (type) {
        case CONFIG_RULE_IP: rule.has_net = config_parse_net(text, &rule.net); break;
        case CONFIG_RULE_FROM:
        case CONFIG_RULE_RCPT: rule.value = text; break;
        case CONFIG_RULE_FROMDOMAIN:
        // The lookup side adds the same "@" through with_at. It marks the start of the domain:
        // "@trusted\.example$" does not hit "@untrusted.example".
        case CONFIG_RULE_RCPTDOMAIN: rule.value = "@" + text; break;
        default: break;
      }
    }
    if (rule.type == CONFIG_RULE_FROM || rule.type == CONFIG_RULE_FROMDOMAIN) {
      // The envelope sender is whatever the client says it is.
      config_log(2, 833,
                 "SMTP_ALLOWRELAYS: a relay rule on %s(%s) lets anyone who names such a sender "
                 "relay",
                 rule.condition.c_str(), rule.value.c_str());
    }
    // An entry without a usable child is added too; its type is still unset, so rule_matches
    // refuses it.
    config.allow_relays.push_back(std::move(rule));
  }
}

void config_parse_sendfailconds(ServerConfig &config, const XmlElement *list) {
  for (const XmlElement *entry = xml_element_first_child(list); entry;
       entry = xml_element_next(entry)) {
    if (!xml_element_is(entry, "SENDFAILCOND")) continue;
    SendFailCond cond;
    bool has_name = false, has_content = false;
    for (const XmlElement *child = xml_element_first_child(entry); child;
         child = xml_element_next(child)) {
      std::optional<std::string> text = config_text(child);
      if (xml_element_is(child, "NAME")) {
        has_name = text.has_value();
        cond.name = text.value_or("");
      } else if (xml_element_is(child, "CONTENT")) {
        has_content = text.has_value();
        cond.content = text.value_or("");
      }
    }
    if (has_name && has_content) config.sendfail_conds.push_back(std::move(cond));
  }
}

void config_parse_remote_gateways(ServerConfig &config, const XmlElement *list) {
  for (const XmlElement *entry = xml_element_first_child(list); entry;
       entry = xml_element_next(entry)) {
    if (!xml_element_is(entry, "SMAIL_REMOTEGATEWAY")) continue;
    RemoteGateway gateway;
    bool has_server = false, has_address = false;
    for (const XmlElement *child = xml_element_first_child(entry); child;
         child = xml_element_next(child)) {
      if (xml_element_is(child, "SMAIL_REMOTEGATEWAY_SSL")) {
        gateway.tls = xml_element_bool(child);
        continue;
      }
      std::optional<std::string> text = config_text(child);
      if (xml_element_is(child, "SMAIL_REMOTEGATEWAY_SERVER")) {
        has_server = text.has_value();
        gateway.server = text.value_or("");
      } else if (xml_element_is(child, "SMAIL_REMOTEGATEWAY_MAILADDRESS")) {
        has_address = text.has_value();
        gateway.mail_address = text.value_or("");
      } else if (xml_element_is(child, "SMAIL_REMOTEGATEWAY_USERNAME")) {
        gateway.user_name = text.value_or("");
      } else if (xml_element_is(child, "SMAIL_REMOTEGATEWAY_PASSWORD")) {
        gateway.password = config_password_decode(text.value_or(""));
      } else if (xml_element_is(child, "SMAIL_REMOTEGATEWAY_AUTH")) {
        // As the SENDMAIL key: an empty element leaves the value.
        if (!text || text->empty()) continue;
        // Set before the search, so a word outside the table means no authentication instead of
        // keeping the value of an earlier element.
        gateway.auth = CONFIG_GWAUTH_NONE;
        for (const ConfigWord &w : kConfigGatewayAuthWords) {
          if (config_equal_nocase(w.word, text->c_str())) gateway.auth = w.value;
        }
      }
    }
    // Server and mail address are required; user name, password, auth and TLS may be absent.
    if (has_server && has_address) config.remote_gateways.push_back(std::move(gateway));
  }
}

// A form that does not decode and an empty one both give empty text, so callers cannot tell them
// apart.
std::string config_password_decode(const std::string &stored) {
  if (stored.empty()) return std::string();
  char *password = password_decode(stored.c_str());
  if (!password) return std::string();
  std::string out = password;
  Sys_x_Free(password);
  return out;
}
