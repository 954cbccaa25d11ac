// The white and black list step of a local recipient in the SENDMAIL
// routing order. The lists themselves (their files, rules and matching) are
// the score-list module's, reached through the ScoreListOps table; with
// no table installed nothing is listed and every message goes on.
//
// Order: the system white list, then the recipient domain's white list; a
// message dropped through the LOCALMAIL directory that neither passed is
// checked against the system and the domain's black lists; then the
// account's own white and black list files. The system and domain marks
// make the spam check pass the message; they do not override the account's
// own black list, which is the recipient's choice.
#include "transport/deliver/sendmail_private.h"

#include "core/domain.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/rfc822.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "transport/deliver/deliver.h"
#include "transport/deliver/scorelist_ops.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Message-detail record kind of a message refused by the account's own
// black list (kind 1 is a stored message).
constexpr int kDetailUserBlocked = 2;

struct SysFree {
  void operator()(char *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;

// Field n (1-based) of the head line, split at ";" with empty fields kept.
std::string head_field(const char *line1, int n) {
  const char *p = line1;
  for (int i = 1; i < n; i++) {
    p = std::strchr(p, ';');
    if (!p) return "";
    p++;
  }
  const char *end = std::strchr(p, ';');
  return end ? std::string(p, end) : std::string(p);
}

std::string domain_of(const std::string &address) {
  size_t at = address.rfind('@');
  return at == std::string::npos ? std::string() : address.substr(at + 1);
}

// The addresses of the message's "From" header (its first one).
std::vector<std::string> from_addresses(const SpoolMessage *m) {
  std::vector<std::string> out;
  Text value(spoolmsg_header_value(m, "From"));
  if (!value) return out;
  Rfc822TokenList *tokens = rfc822_tokenize(value.get());
  Rfc822AddressList *list = tokens ? rfc822_parse_addresses(tokens) : nullptr;
  for (int i = 0; list && i < list->count; i++) {
    Text address(rfc822_tokens_text(list->entries[i].address));
    if (address && *address) out.emplace_back(address.get());
  }
  rfc822_list_free(list);
  rfc822_list_free(tokens);
  return out;
}

// What the lists are asked about.
struct Subject {
  std::string sender, sender_domain, ip, helo;
  std::vector<std::string> from, from_domains;
};

// Which rule of a white list passed the message: 0 the sender ("address"
// rules), 1 its domain ("domain" rules), 2 the client IP ("ip" rules); -1
// none.
int white_match(const BlackList *list, const Subject &s) {
  if (scorelist_match_address(list, s.sender.c_str())) return 0;
  if (scorelist_match_domain(list, s.sender_domain.c_str())) return 1;
  if (scorelist_match_ip_text(list, s.ip.c_str())) return 2;
  return -1;
}

// Which rule of a black list blocks a LOCALMAIL message: 0 the sender's
// domain, 1 the sender; -1 none.
int black_match(const BlackList *list, const Subject &s) {
  if (scorelist_match_domain(list, s.sender_domain.c_str())) return 0;
  if (scorelist_match_address(list, s.sender.c_str())) return 1;
  return -1;
}

// An account's own list: the "From" addresses, the sender, the client IP,
// the HELO name, the sender's domain or a "From" domain.
bool account_list_match(const BlackList *list, const Subject &s) {
  if (!list) return false;
  for (const std::string &a : s.from)
    if (scorelist_match_address(list, a.c_str())) return true;
  if (scorelist_match_address(list, s.sender.c_str())) return true;
  if (scorelist_match_ip_text(list, s.ip.c_str())) return true;
  if (scorelist_match_domain(list, s.helo.c_str())) return true;
  if (scorelist_match_domain(list, s.sender_domain.c_str())) return true;
  for (const std::string &d : s.from_domains)
    if (scorelist_match_domain(list, d.c_str())) return true;
  return false;
}

// Asks the account's list file at path; false when there is none.
bool account_file_match(const std::string &path, const char *root, const Subject &s) {
  const ScoreListOps &hooks = scorelist_ops();
  if (!hooks.file_acquire) return false;
  const BlackList *list = hooks.file_acquire(path.c_str(), root);
  if (!list) return false;
  bool hit = account_list_match(list, s);
  if (hooks.file_release) hooks.file_release(list);
  return hit;
}

const BlackList *system_list(const BlackList *(*get)()) { return get ? get() : nullptr; }

}  // namespace

bool sendmail_lists_block(const SpoolMessage *m, const UserInfo *account, const char *rcpt,
                          const char *domain, SendmailListMarks *marks) {
  *marks = SendmailListMarks{};
  const ScoreListOps &hooks = scorelist_ops();
  Subject s;
  s.sender = strarr_count(m->senders) > 0 ? m->senders[0] : "";
  s.sender_domain = domain_of(s.sender);
  s.helo = head_field(m->line1, 1);
  s.ip = head_field(m->line1, 2);
  const char *from = m->sender_text ? m->sender_text : "";

  std::shared_ptr<const DomainRecord> record = domain_table_hold(domain_table(), domain);
  const BlackList *domain_white = record ? record->white_list.load() : nullptr;
  const BlackList *domain_black = record ? record->black_list.load() : nullptr;

  int hit = white_match(system_list(hooks.system_whitelist), s);
  if (hit >= 0) {
    marks->system_white = 1;
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10900 + hit,
               "mail(SMTP_Domain = \"%s\" FROM=<%s> To = <%s> FromIP=\"%s\") is passed by "
               "antispam whitelist(system)",
               m->line2, from, rcpt, s.ip.c_str());
  } else if ((hit = white_match(domain_white, s)) >= 0) {
    marks->system_white = 1;
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10903 + hit,
               "mail(SMTP_Domain = \"%s\" FROM=<%s> To = <%s> FromIP=\"%s\") is passed by "
               "antispam whitelist(domain)",
               m->line2, from, rcpt, s.ip.c_str());
  }

  bool localmail = !str_compare_nocase(head_field(m->line1, 6).c_str(), "localmail");
  if (localmail && !marks->system_white) {
    static const char *const kWhat[] = {"domain", "mail address"};
    if ((hit = black_match(system_list(hooks.system_blacklist), s)) >= 0) {
      log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1091 + hit,
                 "mail(SMTP_Domain = \"%s\" FROM=<%s> To = <%s>) is blacked by antispam "
                 "blacklist(%s)",
                 m->line2, from, rcpt, kWhat[hit]);
      return true;
    }
    if ((hit = black_match(domain_black, s)) >= 0) {
      log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, hit ? 10920 : 10910,
                 "mail(SMTP_Domain = \"%s\" FROM=<%s> To = <%s>) is blacked by domain(%s) "
                 "blacklist(%s)",
                 m->line2, from, rcpt, domain, kWhat[hit]);
      return true;
    }
  }

  std::string home;
  if (!hooks.file_acquire || user_home_path(account, &home, true) != 0) return false;
  s.from = from_addresses(m);
  for (const std::string &a : s.from) s.from_domains.push_back(domain_of(a));
  // The account's own white list passes what its own black list would stop.
  if (account_file_match(home + "whitelist.xml", "whitelist", s)) {
    marks->user_white = 1;
    return false;
  }
  if (!account_file_match(home + "blacklist.xml", "blacklist", s)) return false;
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1074,
             "mail(messageid=%s SMTP_Domain =\"%s\" From =<%s> To =<%s>) blocked by user(%s@%s) "
             "blacklist",
             m->line3, m->line2, from, rcpt, account->username, account->domain);
  auto cfg = server_config();
  if (cfg->general.log_msgdetail && m->xqz && m->xqz_field_count >= 7)
    deliver_log_detail(m, kDetailUserBlocked, rcpt, 0);
  return true;
}
