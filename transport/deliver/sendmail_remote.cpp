// The remote branch of the delivery threads: which way a recipient of
// another server goes (its own gateway, the gateway rules and their
// exceptions, the remote gateways and their conditions, or the MX hosts of
// its domain), SendMail network control, and what the outcome means: a
// temporary failure leaves the recipient for the queue's retry, a permanent
// one is reported once to the sender (or retried through the remote
// gateways when a send-failure condition matches).
#include "transport/deliver/sendmail.h"

#include "core/domain.h"
#include "core/mailbox.h"
#include "core/netctl.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/password.h"
#include "foundation/text/str.h"
#include "transport/spool/addr.h"
#include "transport/deliver/deliver.h"
#include "transport/deliver/sendmail_private.h"
#include "transport/smtp/mx_list.h"
#include "transport/smtp/smtp_client.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct SysFree {
  void operator()(char *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;
using UserPtr = std::unique_ptr<UserInfo, void (*)(UserInfo *)>;

// One remote recipient of one message, and what the send learnt.
struct RemoteSend {
  SpoolQueue *queue;
  SpoolQueueItem *item;
  SpoolMessage *m;
  const char *rcpt;
  std::string rcpt_domain;
  std::string sender;
  std::string sender_domain;
  std::string client_ip;
  std::shared_ptr<const ServerConfig> cfg;
  SmtpReply reply{};
  bool via_remote_gateway = false;
};

// Field n (0-based) of the head line, ";" separated; "" when missing.
std::string head_field(const SpoolMessage *m, int n) {
  std::string line = m->line1;
  size_t pos = 0;
  for (int i = 0; i < n; i++) {
    pos = line.find(';', pos);
    if (pos == std::string::npos) return "";
    pos++;
  }
  return line.substr(pos, line.find(';', pos) - pos);
}

int head_field_count(const SpoolMessage *m) {
  return m->line1[0] ? 1 + int(std::count(m->line1, m->line1 + std::strlen(m->line1), ';')) : 0;
}

// HELO name by SMAIL_HELO_TYPE: the sender domain's (0, when served) or
// the default domain's (1); a domain without one gives its name.
std::string helo_name(const RemoteSend &s) {
  DomainTable *table = domain_table();
  std::shared_ptr<const DomainRecord> held;
  const DomainRecord *domain = nullptr;
  if (s.cfg->sendmail.helo_type == 0 && !s.sender_domain.empty() &&
      str_compare_nocase(s.sender_domain.c_str(), "root")) {
    held = domain_table_hold(table, s.sender_domain.c_str());
    domain = held.get();
  }
  if (!domain && (s.cfg->sendmail.helo_type == 1 || s.sender_domain.empty() ||
                  !str_compare_nocase(s.sender_domain.c_str(), "root") ||
                  !domain_is_hosted(s.sender_domain.c_str())))
    domain = domain_table_default(table);
  if (!domain) return "";
  return domain->helo_domain.empty() ? domain->name : domain->helo_domain;
}

// The four SendMail network-control checks. 0, or ERR_NETCTL_REJECTED /
// ERR_NETCTL_CONTROLLED with the item's result set.
int netctl_gate(RemoteSend &s, NetctlHold *hold) {
  struct Check {
    const char *value;
    int kind;
    const char *what;
  } checks[] = {
      {s.sender.c_str(), NETCTL_FROM, "From"},
      {s.sender_domain.c_str(), NETCTL_FROMDOMAIN, "FromDomain"},
      {s.rcpt, NETCTL_RCPT, "Rcpt"},
      {s.rcpt_domain.c_str(), NETCTL_RCPTDOMAIN, "RcptDomain"},
  };
  int code = 1508;
  for (const Check &c : checks) {
    int answer = netctl_check(netctl_sendmail(), c.value, "", c.kind, hold);
    if (answer == NETCTL_ALLOWED) {
      code++;
      continue;
    }
    bool reject = answer == NETCTL_REJECTED;
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, code,
               "messageid:%s %s(%s) was %s by SendMail NetworkControl", s.m->line3, c.what,
               c.value, reject ? "rejected" : "paused");
    spool_item_set_result(s.item, reject ? SPOOL_RESULT_DELETE : SPOOL_RESULT_PUSH_BACK);
    err_set(reject ? ERR_NETCTL_REJECTED : ERR_NETCTL_CONTROLLED, c.value);
    return reject ? ERR_NETCTL_REJECTED : ERR_NETCTL_CONTROLLED;
  }
  return 0;
}

std::string header_text(const SpoolMessage *m, const char *name) {
  Text value(spoolmsg_header_value(m, name));
  return value ? value.get() : "";
}

void log_send(const RemoteSend &s, const char *kind, const char *host, const std::string &helo,
              int rc) {
  std::string from = header_text(s.m, "From"), to = header_text(s.m, "To");
  const char *xqz = s.m->xqz ? s.m->xqz : "";
  if (rc == 0) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 111,
               "SMTP-Send %s=\"%s\" SMTP-Helo=\"%s\" messageid=\"%s\" x-qz=\"%s\" "
               "RealFrom=\"%s\" RealTo=\"%s\" From=\"%s\" To=\"%s\" Success!",
               kind, host, helo.c_str(), s.m->line3, xqz, s.sender.c_str(), s.rcpt,
               from.c_str(), to.c_str());
    return;
  }
  log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, s.reply.text ? 1121 : 112,
             "SMTP-Send %s=\"%s\" SMTP-Helo=\"%s\" messageid=\"%s\" x-qz=\"%s\" RealFrom=\"%s\" "
             "RealTo=\"%s\" From=\"%s\" To=\"%s\" Failed! errcode: %d%s%s",
             kind, host, helo.c_str(), s.m->line3, xqz, s.sender.c_str(), s.rcpt, from.c_str(),
             to.c_str(), rc, s.reply.text ? ", " : "", s.reply.text ? s.reply.text : "");
}

struct Credentials {
  std::string sender, user, password;
  int mechanism = 0;
  bool tls = false;
  SmtpGateway gateway() const {
    return SmtpGateway{sender.c_str(), user.c_str(), password.c_str(), mechanism};
  }
};

// One attempt at one host.
int attempt(RemoteSend &s, const char *kind, const char *host, const std::string &helo,
            const Credentials *creds) {
  smtp_reply_free(&s.reply);
  SmtpMessageFile file{s.m->path, s.m->header_offset};
  SmtpGateway gateway = creds ? creds->gateway() : SmtpGateway{};
  int rc = smtp_deliver_message(host, helo.empty() ? nullptr : helo.c_str(), s.sender.c_str(),
                                s.rcpt, &file, &s.reply, creds ? &gateway : nullptr,
                                creds && creds->tls);
  log_send(s, kind, host, helo, rc);
  return rc;
}

// The MX hosts of domain in order; stops at success, at a permanent reply
// and at a network-control pause.
int walk_mx(RemoteSend &s, const char *domain, const char *kind, const std::string &helo,
            const Credentials *creds) {
  char *host = nullptr;
  int lookup = 0;
  MxList *list = mx_list_create(domain, &host, &lookup);
  if (!list) {
    if (s.cfg->smtp.dns_nomx_use_a && (lookup == ERR_DNS_EMPTY_RESPONSE || lookup == 0)) {
      log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1190,
                 "MX records for domain (%s) not found, trying direct.", domain);
      log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1191,
                 "directly send by A records for domain(%s).", domain);
      return attempt(s, kind, domain, helo, creds);
    }
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 119,
               "MX records for domain (%s) not found, sendmail break.DnsRet(%d)", domain,
               lookup);
    Text info(str_format("This Server:can't find the MX record for %s", domain));
    err_set(ERR_NO_MX_FOR_DOMAIN, info.get());
    return ERR_NO_MX_FOR_DOMAIN;
  }
  int rc = ERR_NO_MORE_MX;
  while (host) {
    rc = attempt(s, kind, host, helo, creds);
    Sys_x_Free(host);
    host = nullptr;
    if (rc == 0 || rc == ERR_NETCTL_CONTROLLED || smtp_reply_is_permanent(&s.reply)) break;
    if (mx_list_next(list, &host) != 0) break;
  }
  mx_list_free(list);
  return rc;
}

// sendmail_send_smtp: network control, then the gateway (directly, or its
// MX hosts when it is no host of its own) or the recipient domain's MX.
int send_smtp(RemoteSend &s, const char *gateway, const Credentials *creds) {
  std::string helo = helo_name(s);
  NetctlHold hold;
  int rc = netctl_gate(s, &hold);
  if (rc == 0) {
    if (!gateway || !*gateway) {
      rc = walk_mx(s, s.rcpt_domain.c_str(), "MX", helo, creds);
    } else {
      rc = attempt(s, "DD", gateway, helo, creds);
      if (rc == ERR_BAD_DNS_RESPONSE && !std::strchr(gateway, ':'))
        rc = walk_mx(s, gateway, "MXGW", helo, creds);
    }
  }
  netctl_release(netctl_sendmail(), &hold);
  return rc;
}

// The remote-gateway semaphore (SMAIL_REMOTEGATEWAY_MAX_CONCURRENCE).
std::mutex g_gate_mutex;
std::condition_variable g_gate_free;
int g_gate_busy = 0;

class GatewaySlot {
 public:
  explicit GatewaySlot(int limit) : limit_(limit) {
    if (limit_ <= 0) return;
    std::unique_lock<std::mutex> lock(g_gate_mutex);
    // After 120 s the send goes on without a slot.
    taken_ = g_gate_free.wait_for(lock, std::chrono::seconds(120),
                                  [&] { return g_gate_busy < limit_; });
    if (taken_) g_gate_busy++;
  }
  ~GatewaySlot() {
    if (!taken_) return;
    std::lock_guard<std::mutex> lock(g_gate_mutex);
    g_gate_busy--;
    g_gate_free.notify_one();
  }

 private:
  int limit_;
  bool taken_ = false;
};

// The remote gateways in the order they are tried: the entries of
// SMAIL_REMOTEGATEWAY_LIST, then the one that the single SMAIL_REMOTEGATEWAY_*
// keys name. Like a list entry, that one counts only with a server and a
// mail address; it has no TLS switch of its own.
std::vector<RemoteGateway> remote_gateways(const ServerConfig &cfg) {
  std::vector<RemoteGateway> all = cfg.remote_gateways;
  if (!cfg.sendmail.remotegateway_server.empty() && !cfg.sendmail.remotegateway_mailaddress.empty()) {
    RemoteGateway single;
    single.server = cfg.sendmail.remotegateway_server;
    single.mail_address = cfg.sendmail.remotegateway_mailaddress;
    single.user_name = cfg.sendmail.remotegateway_username;
    single.password = cfg.sendmail.remotegateway_password;
    single.auth = cfg.sendmail.remotegateway_auth;
    all.push_back(std::move(single));
  }
  return all;
}

bool has_remote_gateway(const ServerConfig &cfg) {
  return !cfg.remote_gateways.empty() || (!cfg.sendmail.remotegateway_server.empty() &&
                                          !cfg.sendmail.remotegateway_mailaddress.empty());
}

// Through the remote gateways, first success wins. An entry whose server
// begins with "@@" authenticates as the sender's own local account.
int send_remote_gateways(RemoteSend &s) {
  GatewaySlot slot(s.cfg->sendmail.remotegateway_max_concurrence);
  int rc = err_fail(ERR_BAD_SERVER_RESPONSE, "no usable remote gateway");
  for (const RemoteGateway &g : remote_gateways(*s.cfg)) {
    Credentials creds;
    creds.mechanism = g.auth;
    creds.tls = g.tls;
    std::string server = g.server;
    bool own = server.rfind("@@", 0) == 0;
    if (own) {
      server.erase(0, 2);
      UserPtr account(user_lookup_by_address(s.sender.c_str(), USER_LOOKUP_LOCAL),
                      user_info_free);
      Text password(account && account->password ? password_decode(account->password) : nullptr);
      if (!account || !account->has_account_file || !password ||
          !std::strncmp(account->password, "{md5}", 5))
        continue;
      creds.sender = s.sender;
      creds.user = s.sender;
      creds.password = password.get();
    } else {
      creds.sender = g.mail_address;
      creds.user = g.user_name;
      creds.password = g.password;
    }
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10819,
               own ? "use the remotegateway(@@%s) send mail(messageid:%s,from:%s,fromdomain:%s,"
                     "rcpt:%s,rcptdomain:%s)"
                   : "use the remotegateway(%s) send mail(messageid:%s,from:%s,fromdomain:%s,"
                     "rcpt:%s,rcptdomain:%s)",
               server.c_str(), s.m->line3, s.sender.c_str(), s.sender_domain.c_str(), s.rcpt,
               s.rcpt_domain.c_str());
    rc = send_smtp(s, server.c_str(), &creds);
    if (rc == 0 || rc == ERR_NETCTL_CONTROLLED || rc == ERR_NETCTL_REJECTED) break;
  }
  return rc;
}

// The gateway of the rules for this recipient (exceptions first), or "".
std::string rule_gateway(const RemoteSend &s) {
  if (head_field_count(s.m) < 2 || s.cfg->gateways.empty()) return "";
  const char *ip = s.client_ip.c_str(), *from = s.sender.c_str();
  const char *from_domain = s.sender_domain.c_str(), *rcpt_domain = s.rcpt_domain.c_str();
  if (config_find_gateway_except(*s.cfg, ip, from, from_domain, s.rcpt, rcpt_domain)) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10810,
               "judge the except gateway for(messageid:%s ip:%s,from:%s,fromdomain:%s,rcpt:%s,"
               "rcptdomain:%s)",
               s.m->line3, ip, from, from_domain, s.rcpt, rcpt_domain);
    return "";
  }
  const ConfigRule *rule = config_find_gateway(*s.cfg, ip, from, from_domain, s.rcpt, rcpt_domain);
  if (!rule) return "";
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10800,
             "judge the gateway(%s) for(messageid:%s ip:%s,from:%s,fromdomain:%s,rcpt:%s,"
             "rcptdomain:%s)",
             rule->forward.c_str(), s.m->line3, ip, from, from_domain, s.rcpt, rcpt_domain);
  return rule->forward;
}

bool condition_matches(const RemoteSend &s) {
  if (!s.cfg->sendmail.use_gateway_condition) return false;
  if (!config_find_remote_gateway_condition(*s.cfg, s.client_ip.c_str(), s.sender.c_str(),
                                            s.sender_domain.c_str(), s.rcpt,
                                            s.rcpt_domain.c_str()))
    return false;
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10815,
             "judge the remotegateway for(messageid:%s ip:%s,from:%s,fromdomain:%s,rcpt:%s,"
             "rcptdomain:%s)",
             s.m->line3, s.client_ip.c_str(), s.sender.c_str(), s.sender_domain.c_str(), s.rcpt,
             s.rcpt_domain.c_str());
  return true;
}

void notify_sender(RemoteSend &s, const char *reason) {
  if (s.m->source == SPOOL_SOURCE_ERRORMESSAGE) return;
  if (sendmail_ops().bounce_temporary)
    sendmail_ops().bounce_temporary(s.queue, s.item, s.m, reason);
}

bool detail_wanted(const RemoteSend &s) {
  return s.cfg->general.log_msgdetail && s.m->xqz && s.m->xqz_field_count >= 7;
}

// A permanent refusal: retried through the remote gateways when a
// send-failure condition matches, else reported to the sender once.
// 0 when the recipient is finished, else the code that keeps it pending.
int permanent_failure(RemoteSend &s, int rc, bool last_gateway_try) {
  const char *said = smtp_reply_text(&s.reply);
  log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, last_gateway_try ? 1060 : 1061,
             "send mail(from:%s to:%s messageid:%s) fail, because remote server said (%s)",
             s.sender.c_str(), s.rcpt, s.m->line3, said);
  s.item->gateway_result = s.reply.code;
  if (s.cfg->sendmail.use_remotegateway != 0 && !s.via_remote_gateway && !s.item->relay_forbidden &&
      has_remote_gateway(*s.cfg) && config_sendfail_cond_match(*s.cfg, said)) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1070,
               "'%s' match sending failure condition,mail will be resend by remotegateway", said);
    if (s.item->gateway_attempts < 1) s.item->gateway_attempts = 1;
    return rc;
  }
  if (s.cfg->general.enable_mail_trace) sendmail_trace_delivery(s.m, s.rcpt, "REMOTE FAIL");
  notify_sender(s, *said ? said : err_text(rc));
  if (detail_wanted(s)) deliver_log_detail(s.m, 3, s.rcpt, 0);
  return 0;
}

void fill(RemoteSend &s, SpoolMessage *m, const char *rcpt) {
  s.cfg = server_config();
  s.m = m;
  s.rcpt = rcpt;
  const char *at = std::strchr(rcpt, '@');
  s.rcpt_domain = at ? at + 1 : "";
  s.sender = sendmail_sender_of(m);
  at = std::strchr(s.sender.c_str(), '@');
  s.sender_domain = at ? at + 1 : "";
  s.client_ip = head_field(m, 1);
}

}  // namespace

bool sendmail_unknown_local_goes_remote(SpoolMessage *m, const char *rcpt) {
  RemoteSend s{};
  fill(s, m, rcpt);
  if (s.cfg->gateways.empty() || user_exists_by_address(rcpt)) return false;
  // Only a rule that names a gateway sends it away: the MX hosts of a
  // domain served here lead back here.
  return !rule_gateway(s).empty();
}

namespace {

// The sender account's own limits on mail to other servers. True when this
// recipient is not sent: an account limited to its own domain gets the
// notice (once per attempt) and, with SMAIL_EXCEPTION_ENABLE, a copy in its
// "exception" folder. An account that may not relay is remembered on the
// item: its mail never takes the remote gateways.
bool sender_limits(RemoteSend &s) {
  if (s.sender.empty() || s.m->source == SPOOL_SOURCE_ERRORMESSAGE) return false;
  UserPtr account(user_lookup_by_address(s.sender.c_str(), USER_LOOKUP_LOCAL), user_info_free);
  if (!account || !account->has_account_file) return false;
  if (account->disable_relay) s.item->relay_forbidden = 1;
  if (!account->enable_localdomain ||
      !str_compare_nocase(s.sender_domain.c_str(), s.rcpt_domain.c_str()))
    return false;
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1371,
             "user(messageid:%s from:%s to:%s) only can send localdomain mail", s.m->line3,
             s.sender.c_str(), s.rcpt);
  if (!s.m->local_limit_noticed) {
    s.m->local_limit_noticed = 1;
    if (s.cfg->sendmail.exception_enable)
      (void)spool_copy_to_user_folder(s.queue, s.item, s.m, account.get(), "exception", nullptr);
    notify_sender(s, "You is limited to send mail to local domain");
  }
  return true;
}

// The send-side virus and spam check, once per queue item and never for a
// failure report (AV_ENABLE_SENDMAIL, AS_ENABLE_SENDMAIL with their engines
// on). True when it stopped the message: an infected or spam message is
// finished without sending it to any further recipient.
bool send_side_check_stops(RemoteSend &s) {
  const ServerConfig &cfg = *s.cfg;
  SpoolMessage *m = s.m;
  int virus = cfg.av.enable && cfg.av.enable_sendmail;
  int spam = cfg.as.enable && cfg.as.enable_sendmail;
  if (s.item->send_check_done || m->source == SPOOL_SOURCE_ERRORMESSAGE || (!virus && !spam))
    return false;
  s.item->send_check_done = 1;
  char output[SYS_MAX_PATH];
  if (Sys_x_TempFileName(output, sizeof output) != 0) return false;
  const DeliverOps &ops = deliver_ops();
  auto routing = ops.spam_virus_route ? ops.spam_virus_route : deliver_spam_virus_route;
  float score = 0;
  int route = routing(s.queue, s.item, m, output, &score, virus, spam);
  if (Sys_x_FileExists(output)) (void)Sys_x_DeleteFile(output);
  const char *xqz = m->xqz ? m->xqz : "";
  if (route == 1)
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 30001,
               "check virus at sending mail(messageid:%s from:%s x-qz:%s)", m->line3,
               s.sender.c_str(), xqz);
  else if (route == 2)
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 30002,
               "check spam(score:%f) at sending mail(messageid:%s from:%s x-qz:%s)",
               double(score), m->line3, s.sender.c_str(), xqz);
  else
    return false;
  for (int i = 0; i < m->rcpt_count; i++) m->rcpt_state[i] = 1;
  return true;
}

// A message leaving for other servers is archived once per queue item,
// before its first send (unless a filter of ours made it).
void archive_once(RemoteSend &s) {
  if (s.item->archived || !s.cfg->archive.enable || !deliver_ops().archive_outgoing) return;
  if (Text(spoolmsg_header_value(s.m, "X-QZ-Filter"))) return;
  deliver_ops().archive_outgoing(s.m);
  s.item->archived = 1;
}

// Tells the tcpserver receiver that the sender's account sent this message
// to the recipient. Mail our own filter actions wrote is not told; a mark a
// client wrote itself hides nothing. A sender without an account here
// (a failure report, relayed mail) has no one to tell about.
void notice_sent(const RemoteSend &s) {
  if (s.sender.empty() || sendmail_filter_marked(s.m)) return;
  UserPtr account(user_lookup_by_address(s.sender.c_str(), USER_LOOKUP_LOCAL), user_info_free);
  if (!account || !account->has_account_file) return;
  mailstore_notify_sent(account->username, account->domain, s.rcpt);
}

}  // namespace

int sendmail_send_remote(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *m,
                         const char *rcpt, const char *gateway) {
  if (addr_split(rcpt, nullptr, nullptr) != 0) return ERR_BAD_ADDRESS;
  RemoteSend s{queue, item};
  fill(s, m, rcpt);
  if (sender_limits(s)) return 0;
  archive_once(s);
  if (send_side_check_stops(s)) return 0;

  std::string target = gateway ? gateway : "";
  if (target.empty()) target = rule_gateway(s);
  int max_retry = s.cfg->sendmail.remotegateway_max_retry;
  bool can_use_rgw = has_remote_gateway(*s.cfg) && !item->relay_forbidden;
  bool route_rgw = item->gateway_attempts >= 1 && item->gateway_attempts <= max_retry;
  bool exhausted_rgw = spool_item_retries_exhausted(queue, item) &&
                       item->gateway_attempts < max_retry;
  s.via_remote_gateway =
      can_use_rgw && (s.cfg->sendmail.use_remotegateway == 2 || condition_matches(s) || route_rgw ||
                      exhausted_rgw);
  int rc = s.via_remote_gateway ? send_remote_gateways(s) : send_smtp(s, target.c_str(), nullptr);

  if (rc == 0) {
    if (m->rcpt_count > 1) m->dirty = 1;
    if (s.cfg->general.enable_mail_trace) sendmail_trace_delivery(m, rcpt, "REMOTE");
    notice_sent(s);
    if (detail_wanted(s)) deliver_log_detail(m, 2, rcpt, 0);
  } else if (rc == ERR_NETCTL_REJECTED) {
    notify_sender(s, "Sending remote mail was rejected by NetworkControl");
  } else if (rc != ERR_NETCTL_CONTROLLED) {
    bool last_try = false;
    if (s.via_remote_gateway && !m->gateway_counted) {
      // One count per attempt, however many gateways were tried.
      m->gateway_counted = 1;
      if (exhausted_rgw && !route_rgw) item->attempts = std::max(0, item->attempts - max_retry);
      item->gateway_attempts++;
      last_try = item->gateway_attempts > max_retry;
    }
    if (smtp_reply_is_permanent(&s.reply)) rc = permanent_failure(s, rc, last_try);
  }
  smtp_reply_free(&s.reply);
  return rc;
}
