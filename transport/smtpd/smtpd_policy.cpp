// The policy checks of the ESMTP server: the table of checks at connect,
// HELO, MAIL, RCPT, DATA and the end of DATA, the built-in checks (the
// screening lists, sender screening, the greylist), the view of a session
// that a check sees, and the one place where a check's answer is carried
// out.
//
// A handler does its own checks first (syntax, accounts, relay, limits),
// then asks the policy of its point, then proceeds: modules plug their
// checks in here instead of into the handlers.
#include <cctype>
#include <cstdarg>
#include <cstring>

#include "core/server_config.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/smtpd/smtpd_reply.h"

namespace {

void policy_log(const SmtpPolicyInfo *info, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
void policy_log(const SmtpPolicyInfo *info, int level, const char *format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  Sys_x_Vsnprintf(text, sizeof text, format, args);
  va_end(args);
  log_write(log_channel_get(LOG_MOD_SMTP), info->session_id, level, 0, "%s", text);
}

int refuse(SmtpPolicyVerdict *verdict, int result, const char *reply) {
  Sys_x_Snprintf(verdict->reply, sizeof verdict->reply, "%s", reply);
  return result;
}

// Connect: the IP white list spares the client the later checks; the black
// list and the learned spam IP list refuse it.
int check_connect(const SmtpPolicyInfo *info, SmtpPolicyVerdict *verdict) {
  const SmtpScreenOps &screen = smtpd_screen();
  const char *ip = info->client_ip;
  if (screen.ip_whitelisted && screen.ip_whitelisted(ip)) {
    policy_log(info, LOG_MESSAGE, "IP[%s] passed by whitelist", ip);
    return SMTP_POLICY_WHITELISTED;
  }
  if (screen.ip_blacklisted && screen.ip_blacklisted(ip)) {
    policy_log(info, LOG_MESSAGE, "IP[%s] blocked by blacklist", ip);
    return refuse(verdict, SMTP_POLICY_CLOSE, smtp_reply::kBlocked);
  }
  if (info->config->smtp.enable_smart_spam_ip && screen.ip_smart_spam && screen.ip_smart_spam(ip)) {
    policy_log(info, LOG_MESSAGE, "IP[%s] blacked by smartspamiplist", ip);
    return refuse(verdict, SMTP_POLICY_CLOSE, smtp_reply::kBlocked);
  }
  return SMTP_POLICY_PASS;
}

// A client over the per-IP limits is learned as a spam IP.
void learn_over_limit(const ServerConfig *config, const char *ip) {
  const SmtpScreenOps &screen = smtpd_screen();
  if (!config->smtp.enable_smart_spam_ip || !screen.smart_spam_add) return;
  if (screen.ip_smart_spam && screen.ip_smart_spam(ip)) return;
  screen.smart_spam_add(ip);
  log_module(LOG_MOD_SMTP, 0, LOG_MESSAGE, 0, "add IP[%s] to smartspamiplist", ip);
}

// HELO and EHLO: the name against the HELO black list.
int check_helo(const SmtpPolicyInfo *info, SmtpPolicyVerdict *verdict) {
  const SmtpScreenOps &screen = smtpd_screen();
  if (!screen.helo_blacklisted || !screen.helo_blacklisted(info->helo)) return SMTP_POLICY_PASS;
  policy_log(info, LOG_MESSAGE, "Domain[%s] blocked by blacklist", info->helo);
  bool ehlo = strcmp(info->command, "EHLO") == 0;
  return refuse(verdict, SMTP_POLICY_CLOSE,
                ehlo ? smtp_reply::kEhloDenied : smtp_reply::kHeloDenied);
}

// DATA: a sender without a login is screened (a claimed account skips
// nothing), then, unless logged in or white-listed, asked of the greylist.
int check_data(const SmtpPolicyInfo *info, SmtpPolicyVerdict *verdict) {
  bool whitelisted = info->whitelisted;
  if (!info->authenticated && !info->null_sender) {
    bool listed = false;
    if (smtpd_screen_sender(info, &listed) == 1)
      return refuse(verdict, SMTP_POLICY_CLOSE, smtp_reply::kSenderBlocked);
    if (listed) whitelisted = true;
  }
  const SmtpScreenOps &screen = smtpd_screen();
  if (!info->authenticated && !whitelisted && info->config->as.enable_greylist &&
      screen.greylist_pass) {
    if (!screen.greylist_pass(info->client_ip, info->sender, info->rcpt)) {
      policy_log(info, LOG_MESSAGE, "user(ip:%s,sender:%s,rcpt:%s) was block by greylist",
                 info->client_ip, info->sender, info->rcpt);
      return refuse(verdict, SMTP_POLICY_CLOSE, smtp_reply::kGreylisted);
    }
    policy_log(info, LOG_MESSAGE, "user(ip:%s,sender:%s,rcpt:%s) was passed by greylist",
               info->client_ip, info->sender, info->rcpt);
  }
  return whitelisted && !info->whitelisted ? SMTP_POLICY_WHITELISTED : SMTP_POLICY_PASS;
}

const SmtpPolicyOps kDefaults = {
    check_connect, learn_over_limit, check_helo, nullptr, nullptr, check_data, nullptr,
};

int pass(const SmtpPolicyInfo *, SmtpPolicyVerdict *) { return SMTP_POLICY_PASS; }

// An entry left null takes the default's, and a point without a default
// passes, so every entry of the table in force can be called.
SmtpPolicyOps filled(const SmtpPolicyOps &ops) {
  SmtpPolicyOps out = ops;
  SmtpPolicyCheck SmtpPolicyOps::*checks[] = {&SmtpPolicyOps::connect, &SmtpPolicyOps::helo,
                                               &SmtpPolicyOps::mail,    &SmtpPolicyOps::rcpt,
                                               &SmtpPolicyOps::data,    &SmtpPolicyOps::data_end};
  for (SmtpPolicyCheck SmtpPolicyOps::*check : checks) {
    if (!(out.*check)) out.*check = kDefaults.*check;
    if (!(out.*check)) out.*check = pass;
  }
  if (!out.over_limit) out.over_limit = kDefaults.over_limit;
  return out;
}

SmtpPolicyOps g_policy = filled(SmtpPolicyOps{});

}  // namespace

const SmtpPolicyOps &smtpd_policy_defaults() { return kDefaults; }

void smtpd_policy_reply_check(SmtpPolicyVerdict *verdict) {
  char *reply = verdict->reply;
  reply[sizeof verdict->reply - 1] = '\0';
  reply[strcspn(reply, "\r\n")] = '\0';
  // A refusal is a 4xx or 5xx reply: anything else would read as success.
  bool refusal = (reply[0] == '4' || reply[0] == '5') && isdigit((unsigned char)reply[1]) &&
                 isdigit((unsigned char)reply[2]) && (reply[3] == ' ' || reply[3] == '\0');
  if (!refusal)
    Sys_x_Snprintf(verdict->reply, sizeof verdict->reply, smtp_reply::kPolicyFailed,
                   ERR_FILTER_REJECTED);
}

void smtpd_set_policy_ops(const SmtpPolicyOps *ops) { g_policy = filled(ops ? *ops : SmtpPolicyOps{}); }

const SmtpPolicyOps &smtpd_policy() { return g_policy; }

SmtpPolicyInfo smtpd_policy_info(const SmtpSession *session, const char *command) {
  const SmtpTransaction &tx = session->tx;
  SmtpPolicyInfo info{};
  info.config = session->config.get();
  info.session_id = session->id;
  info.command = command;
  info.client_ip = session->peer_ip;
  info.helo = session->helo_name;
  info.client_domain = session->client_domain;
  info.sender = tx.sender.c_str();
  info.null_sender = tx.null_sender;
  info.authenticated = tx.sender_authenticated;
  info.trusted = session->trusted_ip;
  info.whitelisted = smtpd_whitelisted(session);
  info.rcpt = tx.first_rcpt;
  info.rcpt_domain = tx.dest_domain;
  info.rcpt_count = tx.rcpt_count;
  info.message_path = "";
  return info;
}

int smtpd_policy_run(SmtpSession *session, SmtpPolicyCheck check, const SmtpPolicyInfo &info,
                     bool reset) {
  SmtpPolicyVerdict verdict{};
  int result = check(&info, &verdict);
  switch (result) {
    case SMTP_POLICY_PASS:
      return 0;
    case SMTP_POLICY_WHITELISTED:
      session->tx.whitelisted = true;
      return 0;
    case SMTP_POLICY_REFUSE:
    case SMTP_POLICY_CLOSE:
      break;
    default:
      // An answer that is none of the four refuses: a failure never passes.
      smtpd_log(session, LOG_ERROR, "policy check at %s answered %d", info.command, result);
      verdict.reply[0] = '\0';
      result = SMTP_POLICY_REFUSE;
      break;
  }
  smtpd_policy_reply_check(&verdict);
  if (reset) smtpd_reset_transaction(session);
  int sent = smtpd_reply(session, verdict.reply);
  if (result == SMTP_POLICY_CLOSE || sent != 0) return SMTPD_END;
  return ERR_FILTER_REJECTED;
}
