// Sender screening at DATA for a sender without a login: the system and
// destination domain's white and black lists, the DNS white and block
// lists, the HELO name against the client's address and the reverse name.
//
// The lists are the score lists (transport/deliver/scorelist_hooks.h),
// which answer "not listed" until they are linked; the DNS questions go
// through transport/dnsbl.
#include <cstring>
#include <memory>
#include <string>

#include "core/domain.h"
#include "foundation/text/str.h"
#include "transport/deliver/scorelist_hooks.h"
#include "transport/dnsbl/dnsbl.h"
#include "transport/smtpd/smtpd_private.h"

namespace {

void screen_log(SmtpSession *session, const char *format, const char *a, const char *b = "") {
  smtpd_log(session, LOG_DEBUG, format, a, b);
}

const BlackList *system_list(const BlackList *(*get)()) { return get ? get() : nullptr; }

// The lists' steps 3 to 6: 2 passed, 1 blocked, 0 on.
int list_checks(SmtpSession *session) {
  const ScoreListOps &hooks = scorelist_ops();
  const BlackList *system_black = system_list(hooks.system_blacklist);
  std::shared_ptr<const DomainRecord> record =
      session->dest_domain[0] ? domain_table_hold(domain_table(), session->dest_domain) : nullptr;
  const BlackList *domain_white = record ? record->white_list.load() : nullptr;
  const BlackList *domain_black = record ? record->black_list.load() : nullptr;
  const char *sender = session->sender.c_str();
  const char *dest = session->dest_domain;
  if (scorelist_match_ip_text(domain_white, session->peer_ip) ||
      scorelist_match_domain(domain_white, session->client_domain) ||
      scorelist_match_address(domain_white, sender)) {
    screen_log(session, "user(from:%s to domain:%s) was passed by domain whitelist", sender, dest);
    session->whitelisted = true;
    return 2;
  }
  if (scorelist_match_ip_text(domain_black, session->peer_ip)) {
    screen_log(session, "user(from:%s to domain:%s) was blocked by domain blacklist", sender,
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
      {system_black, session->helo_name, scorelist_match_domain,
       "user(helo domain:%s) was blocked by system blacklist"},
      {domain_black, session->helo_name, scorelist_match_domain,
       "user(helo domain:%s to domain:%s) was blocked by domain blacklist"},
      {system_black, sender, scorelist_match_address,
       "user(from:%s) was blocked by system blacklist"},
      {domain_black, sender, scorelist_match_address,
       "user(from:%s to domain:%s) was blocked by domain blacklist"},
      {system_black, session->client_domain, scorelist_match_domain,
       "user(mailfromdomain:%s) was blocked by system blacklist"},
      {domain_black, session->client_domain, scorelist_match_domain,
       "user(mailfromdomain:%s to domain:%s) was blocked by domain blacklist"},
  };
  for (const Step &step : steps) {
    if (!step.match(step.list, step.value)) continue;
    screen_log(session, step.line, step.value, dest);
    return 1;
  }
  return 0;
}

// The DNS steps 7 to 10: 2 passed, 1 blocked, 0 no verdict.
int dns_checks(SmtpSession *session) {
  const ServerConfig &config = *session->config;
  const char *ip = session->peer_ip;
  if (config.antispam.enable_rwl && dnsbl_ip_listed(ip, config.antispam.rwl.c_str())) {
    screen_log(session, "user(ip:%s) was passed by RWL", ip);
    return 2;
  }
  if (config.antispam.enable_rbl && dnsbl_ip_listed(ip, config.antispam.rbl.c_str())) {
    screen_log(session, "user(ip:%s) was blocked by RBL", ip);
    return 1;
  }
  if (config.antispam.verify_helo_domain && !dnsbl_ip_in_domain_hosts(ip, session->helo_name)) {
    screen_log(session, "Helo domain not match the peer IP(ip:%s,domain:%s)", ip,
               session->helo_name);
    return 1;
  }
  if (config.antispam.perform_reverse_dns_lookup) {
    std::string name;
    if (!dnsbl_reverse_name(ip, &name)) {
      screen_log(session, "can't find the reverse domain(ip:%s,domain:%s)", ip,
                 session->helo_name);
      return 1;
    }
    if (str_ncompare_nocase(name.c_str(), session->helo_name, strlen(session->helo_name)) != 0) {
      screen_log(session, "reverse domain not matched(ip:%s,domain:%s)", ip, name.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

bool smtpd_check_system_whitelist(SmtpSession *session) {
  const BlackList *white = system_list(scorelist_ops().system_whitelist);
  if (scorelist_match_domain(white, session->client_domain)) {
    screen_log(session, "user(domain:%s) was passed by system whitelist", session->client_domain);
  } else if (scorelist_match_address(white, session->sender.c_str())) {
    screen_log(session, "user(from:%s) was passed by system whitelist", session->sender.c_str());
  } else {
    return false;
  }
  session->whitelisted = true;
  return true;
}

int smtpd_antispam_checks(SmtpSession *session) {
  (void)smtpd_check_system_whitelist(session);
  if (session->whitelisted) return 2;
  int verdict = list_checks(session);
  if (verdict != 0) return verdict;
  return dns_checks(session);
}
