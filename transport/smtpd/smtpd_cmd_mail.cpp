// MAIL FROM and RCPT TO: who sends, and to whom, with the sender checks, the
// recipient checks and the relay rule.
//
// No open relay: a recipient outside the served domains is taken only from
// an authenticated session, a trusted client (SMTP_NOAUTH_IPS), with
// SMTP_ALLOW_RELAY, or when an allow-relay rule matches (rules keyed on the
// sender only for authenticated sessions). A sender account found for an
// unauthenticated MAIL FROM may refuse, never grant.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/netctl.h"
#include "core/safe_name.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/spool/addr.h"
#include "transport/smtpd/smtpd_reply.h"

namespace {

// Recipient check results.
constexpr int kRcptOk = 0;
constexpr int kRcptRemote = -1;
constexpr int kRcptFull = -2;
constexpr int kRcptDisabled = -3;
constexpr int kRcptListType = -5;
constexpr int kRcptDomainDisabled = -7;
constexpr int kRcptFake = -8;
constexpr int kRcptSameDomainAuth = -9;

std::string trim(std::string text) {
  size_t a = text.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = text.find_last_not_of(" \t");
  return text.substr(a, b - a + 1);
}

// Splits at the first "@" into user and domain, both non-empty and safe
// names; false otherwise.
bool split_address(const std::string &address, std::string *user, std::string *domain) {
  size_t at = address.find('@');
  if (at == std::string::npos) return false;
  *user = trim(address.substr(0, at));
  *domain = trim(address.substr(at + 1));
  return !user->empty() && !domain->empty() && user->size() <= 255 && domain->size() <= 254;
}

bool contains_nocase(const std::string &text, const char *word, size_t *position) {
  std::string upper_text = text;
  std::string upper_word = word;
  for (char &c : upper_text) c = char(toupper(static_cast<unsigned char>(c)));
  for (char &c : upper_word) c = char(toupper(static_cast<unsigned char>(c)));
  size_t at = upper_text.find(upper_word, *position);
  if (at == std::string::npos) return false;
  *position = at;
  return true;
}

int fail_reset(SmtpSession *session, const char *text, int code) {
  smtpd_reset_transaction(session);
  return smtpd_reply(session, text) == 0 ? code : SMTPD_END;
}

int fail(SmtpSession *session, const char *text, int code) {
  return smtpd_reply(session, text) == 0 ? code : SMTPD_END;
}

// SIZE= and orgsender= from the text after the last ">" of the line. 0, or
// the refusal's code with *reply set: a SIZE value that is not a decimal
// number (RFC 1870: digits only, so no sign) is a syntax error, one above
// the session's maximum is too big.
int parse_mail_params(SmtpSession *session, const char *line, const char **reply) {
  std::string text(line);
  size_t gt = text.rfind('>');
  std::string params = gt == std::string::npos ? text : text.substr(gt + 1);
  size_t at = 0;
  while (contains_nocase(params, " SIZE=", &at)) {
    at += 6;
    size_t end = params.find_first_of(" \t", at);
    if (end == std::string::npos) end = params.size();
    if (end == at || params.find_first_not_of("0123456789", at) < end) {
      *reply = smtp_reply::kSyntaxParams;
      return ERR_SMTP_COMMAND_PARSE;
    }
    // Saturate instead of overflowing.
    int64_t value = 0;
    for (size_t i = at; i < end; i++) {
      if (value > (INT64_MAX - 9) / 10) {
        value = INT64_MAX;
        break;
      }
      value = value * 10 + (params[i] - '0');
    }
    if (session->max_message_size > 0 && value > session->max_message_size) {
      smtpd_log_transaction(session, "", "SIZE=EBIG", 0, session->tx.sender.c_str());
      *reply = smtp_reply::kSizeExceeded;
      return ERR_MESSAGE_TOO_BIG;
    }
  }
  at = 0;
  if (contains_nocase(params, " orgsender=", &at)) {
    // Only a trusted or authenticated client may name another original sender.
    if (smtpd_authenticated(session) || session->trusted_ip) {
      std::string value = params.substr(at + 11);
      bool clean = value.find_first_of("\r\n") == std::string::npos;
      if (clean) session->tx.orgsender = value;
    }
  }
  return 0;
}

bool relay_allowed(SmtpSession *session, const std::string &rcpt, const std::string &rcpt_domain) {
  const ServerConfig &config = *session->config;
  if (config.smtp.allow_relay || session->trusted_ip || smtpd_authenticated(session)) return true;
  // Rules keyed on the claimed sender do not count for an unauthenticated
  // client: MAIL FROM is not an identity.
  return config_relay_allowed_ignoring_sender(config, int64_t(session->peer.addr), rcpt.c_str(),
                                              rcpt_domain.c_str());
}

// One recipient address.
int check_recipient(SmtpSession *session, const std::string &address, bool *needs_auth) {
  const ServerConfig &config = *session->config;
  std::string user, domain;
  if (!split_address(address, &user, &domain)) {
    smtpd_log_transaction(session, address.c_str(), "mailaddress format error", 0,
                          session->tx.sender.c_str());
    smtpd_log(session, LOG_MESSAGE, "rcpt format error");
    return ERR_BAD_ADDRESS;
  }
  Sys_x_Snprintf(session->tx.dest_domain, sizeof session->tx.dest_domain, "%s", domain.c_str());
  SmtpAccount account{};
  if (!smtpd_account_find(user.c_str(), domain.c_str(), &account)) {
    // An account that is there but cannot be read now (out of descriptors,
    // a broken file) is deferred with a 4xx reply, never refused for good
    // as an address of someone else's.
    const SmtpDirectoryOps &directory = smtpd_directory();
    if (directory.account_unreadable && safe_name_ok(user.c_str()) &&
        safe_name_ok(domain.c_str()) && directory.account_unreadable(user.c_str(), domain.c_str())) {
      smtpd_log(session, LOG_ERROR, "account %s@%s could not be read", user.c_str(),
                domain.c_str());
      return ERR_FILE_READ;
    }
    *needs_auth = true;
    if (!session->tx.has_account) smtpd_log(session, LOG_DEBUG, "user(from/rcpt) is not local");
    return kRcptRemote;
  }
  if (account.usertype[0] == 'L') return kRcptListType;
  session->tx.local_rcpt_seen = true;
  bool sender_auth = smtpd_authenticated(session);
  if (config.smtp.enable_samedomain_forceauth && session->tx.has_account && !sender_auth &&
      str_compare_nocase(session->tx.account.domain, account.domain) == 0) {
    smtpd_log(session, LOG_MESSAGE, "mail(from:%s@%s to:%s@%s) must be auth",
              session->tx.account.user, session->tx.account.domain, account.user, account.domain);
    return kRcptSameDomainAuth;
  }
  if (smtpd_whitelisted(session) && config.smtp.enable_antifakesender) {
    if (!session->tx.has_account && session->client_domain[0] &&
        smtpd_domain_served(session->client_domain)) {
      smtpd_log(session, LOG_MESSAGE, "mail(from:%s@%s) is fake", session->tx.sender_user,
                session->client_domain);
      return kRcptFake;
    }
    bool auth_enabled = config.smtp.enable_auth || config.smtp.enable_must_auth;
    if (session->tx.has_account && !session->trusted_ip && !sender_auth && auth_enabled &&
        str_compare_nocase(session->tx.account.user, account.user) == 0 &&
        str_compare_nocase(session->tx.account.domain, account.domain) == 0)
      session->tx.self_addressed = true;
  }
  const SmtpDirectoryOps &directory = smtpd_directory();
  if (directory.domain_state) {
    if (session->tx.has_account && directory.domain_state(session->tx.account.domain) != 1) {
      smtpd_log(session, LOG_MESSAGE, "domain(%s) is disable", session->tx.account.domain);
      return kRcptDomainDisabled;
    }
    if (directory.domain_state(account.domain) != 1 &&
        !(sender_auth && str_compare_nocase(account.domain, "root") == 0))
      return kRcptDomainDisabled;
  }
  if (account.expired) {
    smtpd_log(session, LOG_MESSAGE, "users(%s@%s) is expired", account.user, account.domain);
    return kRcptDisabled;
  }
  if (!account.enabled) {
    smtpd_log(session, LOG_MESSAGE, "users(%s@%s) is disable", account.user, account.domain);
    return kRcptDisabled;
  }
  if (!account.held_elsewhere && account.mailbox_full) {
    smtpd_log_transaction(session, address.c_str(), "RCPT=EFULL", 0, session->tx.sender.c_str());
    return kRcptFull;
  }
  return kRcptOk;
}

}  // namespace

// The addresses of an envelope line: between the first "<" and the first
// ">" when both are there, else after the first ":"; split at ",;:", empty
// pieces dropped, each trimmed. False when nothing is left.
bool smtpd_parse_addresses(const char *line, std::vector<std::string> *out) {
  out->clear();
  StrArray list = addr_parse_list(line);
  if (!list) return false;
  for (char **p = list; *p; p++) out->push_back(*p);
  strarr_free(list);
  return !out->empty();
}

bool smtpd_parse_rcpt_addresses(const char *line, std::vector<std::string> *out) {
  const char *open = strchr(line, '<');
  if (!open || !strchr(open, '>')) return smtpd_parse_addresses(line, out);
  out->clear();
  for (const char *p = open; *p == '<';) {
    const char *close = strchr(p, '>');
    if (!close) break;
    std::vector<std::string> group;
    if (!smtpd_parse_addresses(std::string(p, close + 1).c_str(), &group)) return false;
    out->insert(out->end(), group.begin(), group.end());
    p = close + 1;
    while (*p == ',' || *p == ';' || *p == ' ' || *p == '\t') p++;
  }
  return !out->empty();
}

std::string smtpd_trim(std::string text) { return trim(std::move(text)); }

bool smtpd_domain_served(const char *domain) {
  const SmtpDirectoryOps &directory = smtpd_directory();
  char helo[256];
  if (!domain || !safe_name_ok(domain)) return false;
  if (directory.domain_helo) return directory.domain_helo(domain, helo, sizeof helo);
  if (directory.domain_state) return directory.domain_state(domain) >= 0;
  return false;
}

bool smtpd_account_find(const char *user, const char *domain, SmtpAccount *account) {
  const SmtpDirectoryOps &directory = smtpd_directory();
  if (!directory.account_find || !safe_name_ok(user) || !safe_name_ok(domain)) return false;
  return directory.account_find(user, domain, account);
}

// MAIL FROM:<reverse-path> [SIZE=n] [orgsender=address]
int smtpd_cmd_mail(SmtpSession *session, const char *line, Channel *) {
  const ServerConfig &config = *session->config;
  std::vector<std::string> addresses;
  if (!smtpd_parse_addresses(line, &addresses)) {
    if (!config.smtp.allow_null_sender) {
      smtpd_reset_transaction(session);
      smtpd_log(session, LOG_MESSAGE, "Return path(mail) is null");
      return smtpd_replyf(session, smtp_reply::kNullSender, ERR_SMTP_COMMAND_PARSE) == 0
                 ? ERR_REMOTE_MAIL_FROM_DENIED
                 : SMTPD_END;
    }
    session->tx.null_sender = true;
  } else {
    std::string user, domain;
    if (!split_address(addresses[0], &user, &domain) ||
        addresses[0].find_first_of(";\r\n") != std::string::npos) {
      smtpd_log_transaction(session, "", "sender format error", 0, addresses[0].c_str());
      return fail_reset(session, smtp_reply::kReturnPathSyntax, ERR_BAD_ADDRESS);
    }
    Sys_x_Snprintf(session->client_domain, sizeof session->client_domain, "%s", domain.c_str());
    Sys_x_Snprintf(session->tx.sender_user, sizeof session->tx.sender_user, "%s", user.c_str());
    if (config.smtp.enable_auth || config.smtp.enable_must_auth) {
      const SmtpDirectoryOps &directory = smtpd_directory();
      char helo[256] = "";
      if (directory.domain_helo && directory.domain_helo(domain.c_str(), helo, sizeof helo))
        Sys_x_Snprintf(session->domain, sizeof session->domain, "%s", helo[0] ? helo : domain.c_str());
    }
    // The sender account: the logged-in account when authenticated, else the
    // account MAIL FROM names (which may refuse, never grant).
    if (smtpd_authenticated(session)) {
      session->tx.has_account = session->has_auth_account;
      session->tx.account = session->auth_account;
    } else {
      session->tx.has_account = smtpd_account_find(user.c_str(), domain.c_str(), &session->tx.account);
    }
    const SmtpDnsOps &dns = smtpd_dns();
    int dns_rc = config.smtp.check_mailer_domain && dns.domain_has_host
                     ? dns.domain_has_host(domain.c_str())
                     : 0;
    if (dns_rc == ERR_REMOTE_DOMAIN_NO_DNS) {
      smtpd_log_transaction(session, "", "sender has not DNS/MX entries", 0, addresses[0].c_str());
      return fail_reset(session, smtp_reply::kNoDnsMx, ERR_REMOTE_DOMAIN_NO_DNS);
    }
    // No answer from the DNS is no proof: the client may try again later.
    if (dns_rc != 0) {
      smtpd_log_transaction(session, "", "sender DNS look-up failed", 0, addresses[0].c_str());
      return fail_reset(session, smtp_reply::kDnsTempFail, dns_rc);
    }
    const char *reply = nullptr;
    int rc = parse_mail_params(session, line, &reply);
    if (rc != 0) return fail_reset(session, reply ? reply : smtp_reply::kUnknownReason, rc);
    session->tx.sender = addresses[0];
    if (session->tx.has_account) {
      const SmtpAccount &account = session->tx.account;
      if (!account.enabled) {
        (void)smtpd_reply(session, smtp_reply::kSmtpDenied);
        return SMTPD_END;
      }
      const SmtpDirectoryOps &directory = smtpd_directory();
      if (directory.account_ip_allowed &&
          !directory.account_ip_allowed(&account, session->peer_ip)) {
        smtpd_log(session, LOG_MESSAGE, "%s@%s IP can not be bindnetwork", account.user,
                  account.domain);
        (void)smtpd_reply(session, smtp_reply::kBindNetwork);
        return SMTPD_END;
      }
      char reply[256] = "";
      if (directory.sender_limits &&
          directory.sender_limits(&account, reply, sizeof reply) != 0) {
        (void)smtpd_reply(session, reply);
        return SMTPD_END;
      }
    }
    if (netctl_check(netctl_smtp(), session->tx.sender.c_str(), "", NETCTL_FROM, &session->tx.holds) !=
            NETCTL_ALLOWED ||
        netctl_check(netctl_smtp(), domain.c_str(), "", NETCTL_FROMDOMAIN, &session->tx.holds) !=
            NETCTL_ALLOWED) {
      (void)smtpd_reply(session, smtp_reply::kMailNetctl);
      return SMTPD_END;
    }
  }
  session->tx.mail_line = line;
  session->tx.sender_authenticated = session->state == SMTP_STATE_AUTHENTICATED;
  int verdict = smtpd_policy_run(session, smtpd_policy().mail, smtpd_policy_info(session, "MAIL"),
                                 true);
  if (verdict != 0) return verdict;
  if (smtpd_reply(session, smtp_reply::kOk) != 0) return SMTPD_END;
  smtpd_set_state(session, SMTP_STATE_MAIL);
  return 0;
}

// RCPT TO:<forward-path>[,<forward-path>...]
int smtpd_cmd_rcpt(SmtpSession *session, const char *line, Channel *) {
  const ServerConfig &config = *session->config;
  if (session->tx.rcpt_count >= config.smtp.max_rcpts)
    return fail(session, smtp_reply::kTooManyRcpts, ERR_TOO_MANY_RECIPIENTS);
  std::vector<std::string> addresses;
  if (!smtpd_parse_rcpt_addresses(line, &addresses)) {
    smtpd_reset_transaction(session);
    return smtpd_replyf(session, smtp_reply::kRcptParse, ERR_SMTP_COMMAND_PARSE) == 0
               ? ERR_SMTP_COMMAND_PARSE
               : SMTPD_END;
  }
  // Every address of the line counts against the limit; a line that would
  // pass it is refused whole and the transaction keeps what it has.
  if (int64_t(session->tx.rcpt_count) + int64_t(addresses.size()) > config.smtp.max_rcpts)
    return fail(session, smtp_reply::kTooManyRcpts, ERR_TOO_MANY_RECIPIENTS);
  for (const std::string &address : addresses) {
    // "@@", a second "@" or a character that ends a spool field is no address.
    if (std::count(address.begin(), address.end(), '@') != 1 ||
        address.find_first_of(";\r\n") != std::string::npos) {
      smtpd_log_transaction(session, address.c_str(), "RCPT=ESYNTAX", 0, session->tx.sender.c_str());
      return fail(session, smtp_reply::kForwardPath, ERR_BAD_ADDRESS);
    }
  }
  bool needs_auth = false;
  bool relayed = false;
  bool authenticated = smtpd_authenticated(session);
  bool auth_enabled = config.smtp.enable_auth || config.smtp.enable_must_auth;
  int result = kRcptOk;
  size_t decided = 0;  // the address whose result decides
  // Every address of the line is checked, the relay rule included: one
  // accepted address never carries the others.
  for (size_t i = 0; i < addresses.size(); i++) {
    decided = i;
    session->tx.rcpt_count++;
    result = check_recipient(session, addresses[i], &needs_auth);
    if (i == 0) {
      std::string user, domain;
      (void)split_address(addresses[0], &user, &domain);
      if (netctl_check(netctl_smtp(), domain.c_str(), "", NETCTL_RCPTDOMAIN, &session->tx.holds) !=
              NETCTL_ALLOWED ||
          netctl_check(netctl_smtp(), addresses[0].c_str(), "", NETCTL_RCPT, &session->tx.holds) !=
              NETCTL_ALLOWED) {
        (void)smtpd_reply(session, smtp_reply::kRcptNetctl);
        return SMTPD_END;
      }
      Sys_x_Snprintf(session->tx.first_rcpt_domain, sizeof session->tx.first_rcpt_domain, "%s",
                     domain.c_str());
      Sys_x_Snprintf(session->tx.first_rcpt, sizeof session->tx.first_rcpt, "%s", addresses[0].c_str());
    }
    if (result == kRcptRemote) {
      std::string user, domain;
      (void)split_address(addresses[i], &user, &domain);
      if (session->tx.null_sender && (session->trusted_ip || (authenticated && auth_enabled))) {
        result = kRcptOk;
      } else if (relay_allowed(session, addresses[i], domain)) {
        result = kRcptOk;
        relayed = true;
      } else {
        return fail(session, smtp_reply::kNoRelay, ERR_SMTP_COMMAND_SEQUENCE);
      }
    }
    bool accepted = result == kRcptOk || result == kRcptListType ||
                    (result == kRcptFull && config.smtp.rcptfull_process == 1);
    if (!accepted) break;
  }
  switch (result) {
    case kRcptOk:
    case kRcptListType:
      break;
    case kRcptFull:
      if (config.smtp.rcptfull_process != 1)
        return fail(session, smtp_reply::kMailboxFull, ERR_SMTP_COMMAND_SEQUENCE);
      break;
    case kRcptDisabled:
      (void)smtpd_reply(session, smtp_reply::kRcptDenied);
      return SMTPD_END;
    case kRcptDomainDisabled:
      (void)smtpd_reply(session, smtp_reply::kDomainDenied);
      return SMTPD_END;
    case kRcptFake:
      (void)smtpd_reply(session, smtp_reply::kFake);
      return SMTPD_END;
    case kRcptSameDomainAuth:
      (void)smtpd_reply(session, smtp_reply::kSameDomainAuth);
      return SMTPD_END;
    case ERR_BAD_ADDRESS:
      smtpd_log_transaction(session, addresses[decided].c_str(), "RCPT=ESYNTAX", 0,
                            session->tx.sender.c_str());
      return fail(session, smtp_reply::kForwardPath, ERR_BAD_ADDRESS);
    default:
      // A check that failed without a reply of its own refuses the address:
      // a failure is never answered 250.
      smtpd_log(session, LOG_ERROR, "rcpt check of %s failed(%d)", addresses[decided].c_str(),
                result);
      return smtpd_replyf(session, smtp_reply::kRcptParse, result) == 0 ? result : SMTPD_END;
  }
  // A relayed address was allowed by the relay rule; no AUTH is demanded.
  if (relayed) needs_auth = false;
  if (!session->trusted_ip && needs_auth && auth_enabled && !session->tx.sender_authenticated)
    return fail(session, smtp_reply::kNeedAuth, ERR_SMTP_COMMAND_SEQUENCE);
  for (const std::string &address : addresses) {
    SmtpPolicyInfo info = smtpd_policy_info(session, "RCPT");
    std::string user, domain;
    (void)split_address(address, &user, &domain);
    info.rcpt = address.c_str();
    info.rcpt_domain = domain.c_str();
    int verdict = smtpd_policy_run(session, smtpd_policy().rcpt, info, false);
    if (verdict != 0) return verdict;
  }
  session->tx.rcpts.insert(session->tx.rcpts.end(), addresses.begin(), addresses.end());
  std::string joined;
  for (const std::string &address : addresses) {
    if (!joined.empty()) joined += ",";
    joined += address;
  }
  session->tx.current_rcpts = joined;
  session->tx.last_rcpt = addresses[0];
  session->tx.rcpt_lines += "RCPT TO:<" + joined + ">\r\n";
  if (smtpd_reply(session, smtp_reply::kOk) != 0) return SMTPD_END;
  smtpd_set_state(session, SMTP_STATE_RCPT);
  return 0;
}
