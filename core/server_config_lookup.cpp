// Lookups over the rule lists of a configuration snapshot: gateways and their
// exceptions, remote-gateway conditions, relay rules, send-failure conditions
// and the no-auth networks.
//
// The lists of a snapshot never change, so the lookups take no lock, and the
// directory questions of RCPTNOTLOCAL rules (domain table, accounts) are
// asked with nothing held.
#include "core/server_config.h"

#include "core/server_config_private.h"
#include "foundation/text/regex.h"

#include <string>

namespace {

// Holds null functions until config_set_directory_ops runs, and rcpt_not_local answers false as
// long as one is missing. No lock guards it.
ConfigDirectoryOps g_directory_ops{};

// A null subject matches nothing. Only a positive result of regex_test counts as a hit; any other
// result reads as no match.
bool pattern_matches(const std::string &pattern, const char *subject) {
  return subject && regex_test(pattern.c_str(), subject) > 0;
}

bool net_contains(const IpNet &net, uint32_t address) { return ipnet_contains(&net, address); }

bool rcpt_not_local(const char *rcpt, const char *rcpt_domain) {
  if (!rcpt || !rcpt_domain || !*rcpt || !*rcpt_domain) return false;
  if (!g_directory_ops.domain_is_local || !g_directory_ops.account_exists) return false;
  return g_directory_ops.domain_is_local(rcpt_domain) && !g_directory_ops.account_exists(rcpt);
}

// Borrows the caller's texts, which must outlive the lookup. ip has a meaning only when has_ip is
// true.
struct Subject {
  bool has_ip;
  uint32_t ip;
  const char *sender;
  const char *sender_domain;
  const char *rcpt;
  const char *rcpt_domain;
};

Subject subject_of(const char *client_ip, const char *sender, const char *sender_domain,
                   const char *rcpt, const char *rcpt_domain) {
  Subject s{false, 0, sender, sender_domain, rcpt, rcpt_domain};
  // A null or unreadable client address only takes the IP rules out of play; the other rules are
  // still tried.
  s.has_ip = client_ip && config_parse_ipv4(client_ip, &s.ip);
  return s;
}

// Unset types fall to the default and never match. An IP rule needs both a parsed network and a
// known client address, so a missing one means no match, not a wildcard.
bool rule_matches(const ConfigRule &rule, const Subject &s) {
  switch (rule.type) {
    case CONFIG_RULE_ALL: return true;
    case CONFIG_RULE_IP: return rule.has_net && s.has_ip && net_contains(rule.net, s.ip);
    case CONFIG_RULE_FROM: return pattern_matches(rule.value, s.sender);
    case CONFIG_RULE_FROMDOMAIN: return pattern_matches(rule.value, s.sender_domain);
    case CONFIG_RULE_RCPT: return pattern_matches(rule.value, s.rcpt);
    case CONFIG_RULE_RCPTDOMAIN: return pattern_matches(rule.value, s.rcpt_domain);
    case CONFIG_RULE_RCPTNOTLOCAL: return rcpt_not_local(s.rcpt, s.rcpt_domain);
    default: return false;
  }
}

const ConfigRule *first_match(const std::vector<ConfigRule> &rules, const Subject &s) {
  for (const ConfigRule &rule : rules) {
    if (rule_matches(rule, s)) return &rule;
  }
  return nullptr;
}

// Relay domain rules hold "@domain" patterns; the domain arguments are given
// the "@" when the caller passed the bare domain.
std::string with_at(const char *domain) {
  if (!domain) return std::string();
  return *domain == '@' ? std::string(domain) : "@" + std::string(domain);
}

// The relay rules in file order; the FROM and FROMDOMAIN rules only when
// sender_rules is set.
bool relay_rules_match(const ServerConfig &config, bool sender_rules, int64_t client_ip,
                       const char *sender, const char *sender_domain, const char *rcpt,
                       const char *rcpt_domain) {
  // These strings back the pointers in s, so they must stay in scope for the whole loop.
  std::string from_domain = with_at(sender_domain);
  std::string to_domain = with_at(rcpt_domain);
  // A negative client_ip means the address is unknown; its cast value is then never read because
  // has_ip is false. A null domain stays null instead of becoming empty text, which a pattern such
  // as ".*" could match.
  Subject s{client_ip >= 0, static_cast<uint32_t>(client_ip), sender,
            sender_domain ? from_domain.c_str() : nullptr, rcpt,
            rcpt_domain ? to_domain.c_str() : nullptr};
  for (const ConfigRule &rule : config.allow_relays) {
    if (!sender_rules && (rule.type == CONFIG_RULE_FROM || rule.type == CONFIG_RULE_FROMDOMAIN))
      continue;
    // RCPTNOTLOCAL asks the directories with the domain as the caller gave it.
    bool hit = rule.type == CONFIG_RULE_RCPTNOTLOCAL ? rcpt_not_local(rcpt, rcpt_domain)
                                                     : rule_matches(rule, s);
    if (hit) return true;
  }
  return false;
}

}  // namespace

// Copies the table, so the caller's may be a local. Null goes back to no functions, which turns
// RCPTNOTLOCAL rules off.
void config_set_directory_ops(const ConfigDirectoryOps *ops) { g_directory_ops = ops ? *ops : ConfigDirectoryOps{}; }

// Returns a pointer into config.gateways, so the snapshot must be kept alive as long as the rule
// is used. Null means that no rule matched.
const ConfigRule *config_find_gateway(const ServerConfig &config, const char *client_ip,
                                      const char *sender, const char *sender_domain,
                                      const char *rcpt, const char *rcpt_domain) {
  // An ALL rule answers at once, ahead of rules listed before it. The bounds check keeps a
  // position that does not fit the list from being used.
  if (config.gateway_all_rule >= 0 &&
      config.gateway_all_rule < static_cast<int>(config.gateways.size())) {
    return &config.gateways[config.gateway_all_rule];
  }
  return first_match(config.gateways,
                     subject_of(client_ip, sender, sender_domain, rcpt, rcpt_domain));
}

const ConfigRule *config_find_gateway_except(const ServerConfig &config, const char *client_ip,
                                             const char *sender, const char *sender_domain,
                                             const char *rcpt, const char *rcpt_domain) {
  return first_match(config.gateway_excepts,
                     subject_of(client_ip, sender, sender_domain, rcpt, rcpt_domain));
}

const ConfigRule *config_find_remote_gateway_condition(const ServerConfig &config,
                                                       const char *client_ip, const char *sender,
                                                       const char *sender_domain, const char *rcpt,
                                                       const char *rcpt_domain) {
  return first_match(config.remote_gateway_conditions,
                     subject_of(client_ip, sender, sender_domain, rcpt, rcpt_domain));
}

// With no matching rule the answer is false, so an empty list grants nothing.
bool config_relay_allowed(const ServerConfig &config, int64_t client_ip, const char *sender,
                          const char *sender_domain, const char *rcpt, const char *rcpt_domain) {
  return relay_rules_match(config, true, client_ip, sender, sender_domain, rcpt, rcpt_domain);
}

// Passes null senders and skips the sender's rules, so what the client claims in its envelope
// cannot earn a relay.
bool config_relay_allowed_ignoring_sender(const ServerConfig &config, int64_t client_ip,
                                          const char *rcpt, const char *rcpt_domain) {
  return relay_rules_match(config, false, client_ip, nullptr, nullptr, rcpt, rcpt_domain);
}

bool config_sendfail_cond_match(const ServerConfig &config, const char *text) {
  if (!text) return false;
  for (const SendFailCond &cond : config.sendfail_conds) {
    if (pattern_matches(cond.content, text)) return true;
  }
  return false;
}

// ip must be in the byte order that config_parse_ipv4 produces.
bool config_smtp_noauth_ip(const ServerConfig &config, uint32_t ip) {
  for (const IpNet &net : config.smtp_noauth_nets) {
    if (net_contains(net, ip)) return true;
  }
  return false;
}
