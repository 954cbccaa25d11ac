// Sender screening at DATA for a sender without a login: the system and
// destination domain's white and black lists, the DNS white and block
// lists, the HELO name against the client's address and the reverse name.
//
// The lists are the score lists (transport/deliver/scorelist_ops.h),
// which answer "not listed" until they are linked; the DNS questions go
// through transport/dnsbl.
#include <cstring>
#include <memory>
#include <string>

#include "core/domain.h"
#include "foundation/text/str.h"
#include "transport/deliver/scorelist_ops.h"
#include "transport/dnsbl/dnsbl.h"
#include "transport/smtpd/smtpd_private.h"

namespace {

void screen_log(const SmtpPolicyInfo *info, const char *format, const char *a,
                const char *b = "") {
  log_write(log_channel_get(LOG_MOD_SMTP), info->session_id, LOG_DEBUG, 0, format, a, b);
}

const BlackList *system_list(const BlackList *(*get)()) { return get ? get() : nullptr; }

// The lists' steps 3 to 6: 2 passed, 1 blocked, 0 on.
int list_checks(const SmtpPolicyInfo *info) {
  const ScoreListOps &hooks = scorelist_ops();
  const BlackList *system_black = system_list(hooks.system_blacklist);
  std::shared_ptr<const DomainRecord> record =
      info->rcpt_domain[0] ? domain_table_hold(domain_table(), info->rcpt_domain) : nullptr;
  const BlackList *domain_white = record ? record->white_list.load() : nullptr;
  const BlackList *domain_black = record ? record->black_list.load() : nullptr;
  const char *sender = info->sender;
  const char *dest = info->rcpt_domain;
  if (scorelist_match_ip_text(domain_white, info->client_ip) ||
      scorelist_match_domain(domain_white, info->client_domain) ||
      scorelist_match_address(domain_white, sender)) {
    screen_log(info, "user(from:%s to domain:%s) was passed by domain whitelist", sender, dest);
    return 2;
  }
  if (scorelist_match_ip_text(domain_black, info->client_ip)) {
    screen_log(info, "user(from:%s to domain:%s) was blocked by domain blacklist", sender,
               dest);
    return 1;
  }
  // (list, value, matcher, log line): the HELO name, the sender, its domain.
  struct Step {
    const BlackList *list;
    const char *value;
    bool (*match)(const BlackList *, const char *);
    const char *line;
  };
  const Step steps[] = {
      {system_black, info->helo, scorelist_match_domain,
       "user(helo domain:%s) was blocked by system blacklist"},
      {domain_black, info->helo, scorelist_match_domain,
       "user(helo domain:%s to domain:%s) was blocked by domain blacklist"},
      {system_black, sender, scorelist_match_address,
       "user(from:%s) was blocked by system blacklist"},
      {domain_black, sender, scorelist_match_address,
       "user(from:%s to domain:%s) was blocked by domain blacklist"},
      {system_black, info->client_domain, scorelist_match_domain,
       "user(mailfromdomain:%s) was blocked by system blacklist"},
      {domain_black, info->client_domain, scorelist_match_domain,
       "user(mailfromdomain:%s to domain:%s) was blocked by domain blacklist"},
  };
  for (const Step &step : steps) {
    if (!step.match(step.list, step.value)) continue;
    screen_log(info, step.line, step.value, dest);
    return 1;
  }
  return 0;
}

// The DNS steps 7 to 10: 2 passed, 1 blocked, 0 no verdict.
int dns_checks(const SmtpPolicyInfo *info) {
  const ServerConfig &config = *info->config;
  const char *ip = info->client_ip;
  if (config.antispam.enable_rwl && dnsbl_ip_listed(ip, config.antispam.rwl.c_str())) {
    screen_log(info, "user(ip:%s) was passed by RWL", ip);
    return 2;
  }
  if (config.antispam.enable_rbl && dnsbl_ip_listed(ip, config.antispam.rbl.c_str())) {
    screen_log(info, "user(ip:%s) was blocked by RBL", ip);
    return 1;
  }
  if (config.antispam.verify_helo_domain && !dnsbl_ip_in_domain_hosts(ip, info->helo)) {
    screen_log(info, "Helo domain not match the peer IP(ip:%s,domain:%s)", ip,
               info->helo);
    return 1;
  }
  if (config.antispam.perform_reverse_dns_lookup) {
    std::string name;
    if (!dnsbl_reverse_name(ip, &name)) {
      screen_log(info, "can't find the reverse domain(ip:%s,domain:%s)", ip,
                 info->helo);
      return 1;
    }
    if (str_ncompare_nocase(name.c_str(), info->helo, strlen(info->helo)) != 0) {
      screen_log(info, "reverse domain not matched(ip:%s,domain:%s)", ip, name.c_str());
      return 1;
    }
  }
  return 0;
}

// The system white list by the sender's domain or address.
bool system_whitelisted(const SmtpPolicyInfo *info) {
  const BlackList *white = system_list(scorelist_ops().system_whitelist);
  if (scorelist_match_domain(white, info->client_domain)) {
    screen_log(info, "user(domain:%s) was passed by system whitelist", info->client_domain);
  } else if (scorelist_match_address(white, info->sender)) {
    screen_log(info, "user(from:%s) was passed by system whitelist", info->sender);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int smtpd_screen_sender(const SmtpPolicyInfo *info, bool *whitelisted) {
  *whitelisted = system_whitelisted(info) || info->whitelisted;
  if (*whitelisted) return 2;
  int verdict = list_checks(info);
  // A pass of the lists' checks is a white list; one of the RWL is not.
  if (verdict != 0) {
    *whitelisted = verdict == 2;
    return verdict;
  }
  return dns_checks(info);
}

int smtpd_antispam_checks(SmtpSession *session) {
  SmtpPolicyInfo info = smtpd_policy_info(session, "DATA");
  bool whitelisted = false;
  int verdict = smtpd_screen_sender(&info, &whitelisted);
  if (whitelisted) session->tx.whitelisted = true;
  return verdict;
}
