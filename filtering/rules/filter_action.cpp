// The actions of a matched rule, one handler per action type in a table
// with its mask bit and log codes.
#include "filtering/rules/filter_private.h"

#include "core/server_config.h"
#include "core/user.h"
#include "core/user_folders.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"
#include "transport/deliver/deliver.h"

#include <cstring>
#include <string>

namespace {

FilterOps g_ops{};

// What one action sees.
struct Step {
  SpoolMessage *message;
  const Filter &filter;
  const FilterAction &action;
  int send;
  const FilterContext *context;
  const UserInfo *user;
  const char *group_address;
};

// The log line of an action: message id, sender, recipients, subject, the
// value where the text shows one, and the rule's name. Send-side runs take
// the first code, receive-side runs the second.
void log_action(const Step &s, int send_code, int rcpt_code, const char *what, bool value) {
  std::string subject = filter_header(s.message, "Subject");
  if (!msghdr_find(s.message->headers, "Subject")) subject = "NULL";
  const SpoolMessage *m = s.message;
  const char *rule = s.filter.qualified_name.c_str();
  int code = s.send ? send_code : rcpt_code;
  if (value)
    log_module(LOG_MOD_SENDMAIL, 0, LOG_LOWLEVEL, code,
               "mail(msgid:%s from:%s to:%s subject:%s) %s (%s) by filter(%s)", m->line3,
               m->sender_text ? m->sender_text : "", m->rcpts_joined ? m->rcpts_joined : "",
               subject.c_str(), what, s.action.value.c_str(), rule);
  else
    log_module(LOG_MOD_SENDMAIL, 0, LOG_LOWLEVEL, code,
               "mail(msgid:%s from:%s to:%s subject:%s) %s by filter(%s)", m->line3,
               m->sender_text ? m->sender_text : "", m->rcpts_joined ? m->rcpts_joined : "",
               subject.c_str(), what, rule);
}

int act_reply(const Step &s) {
  // No automatic answer to a message without a sender (a failure report):
  // two automatic responders would otherwise answer each other.
  if (strarr_count(s.message->senders) == 0 || s.message->null_sender) return 0;
  std::string own = filter_own_address(s.message, s.user, s.send);
  std::string subject = filter_header(s.message, "Subject");
  int rc = filter_new_mail(s.action.value.c_str(), filter_domain_of(own).c_str(), own.c_str(),
                           filter_first_sender(s.message), subject.c_str(), 1);
  if (rc != 0) return rc;
  log_action(s, 1110, 1111, "was autoreplyed", true);
  return 0;
}

int act_reject(const Step &s) {
  log_action(s, 1100, 1101, "was rejected", false);
  return FILTER_RUN_CONSUMED;
}

int act_return(const Step &s) {
  log_action(s, 1133, 1134, "was returned", false);
  return FILTER_ACTION_SKIP_KIND;
}

bool monitor_copy_seen(const Step &s) {
  const SpoolMessage *m = s.message;
  const char *address = s.action.value.c_str();
  bool has_subject = msghdr_find(m->headers, "Subject") != nullptr;
  std::string subject = filter_header(m, "Subject");
  if (s.filter.kind == FILTER_KIND_SENDMONITOR) {
    if (!msghdr_find(m->headers, "To") || !has_subject) return false;
    return monitor_dedup_seen_a(address, filter_first_sender(m), filter_header(m, "To").c_str(),
                                subject.c_str());
  }
  std::string to = msghdr_find(m->headers, "X-QZ-Group") ? filter_header(m, "X-QZ-Group")
                   : msghdr_find(m->headers, "To")        ? filter_header(m, "To")
                                                          : std::string();
  if (to.empty() || !has_subject) return false;
  return monitor_dedup_seen_b(address, filter_first_sender(m), to.c_str(), subject.c_str());
}

int act_forward(const Step &s) {
  int kind = s.filter.kind;
  if ((kind == FILTER_KIND_SENDMONITOR || kind == FILTER_KIND_RCPTMONITOR) &&
      monitor_copy_seen(s)) {
    log_action(s, 1130, 1131, "was not monitored to", true);
    return 0;
  }
  // The sending side forwards as the sender; the receiving side as the
  // account the rule belongs to.
  std::string own = filter_own_address(s.message, s.user, s.send);
  const char *from = s.send ? filter_first_sender(s.message) : own.c_str();
  int rc = filter_forward_mail(s.message, s.action.value.c_str(), from, 1, s.group_address);
  if (rc != 0) return rc;
  log_action(s, 1102, 1103, "was forward to", true);
  return 0;
}

int act_plugin(const Step &s) {
  // A user's own rules may not hand mail to the plugin server.
  int kind = s.filter.kind;
  if (kind == FILTER_KIND_AUTOFORWARD || kind == FILTER_KIND_AUTOREPLY ||
      kind == FILTER_KIND_USER)
    return 0;
  if (s.action.value.find_first_of("\r\n") != std::string::npos) return 0;
  const SpoolMessage *m = s.message;
  std::string own = m->rcpt_count > 0 ? m->rcpts[0] : "";
  std::string argument = filter_domain_of(own) + ":" + m->line3 + ":" +
                         (m->sender_text ? m->sender_text : "") + ":" +
                         (m->rcpts_joined ? m->rcpts_joined : "") + ":";
  if (s.user && s.user->username && s.user->domain)
    argument += std::string(s.user->username) + "@" + s.user->domain;
  int result = g_ops.plugin_call ? g_ops.plugin_call(s.context ? s.context->thread_index : 0,
                                                     s.action.value.c_str(), m->path,
                                                     argument.c_str())
                                 : 0;
  log_action(s, 1104, 1105, "was processed by java", true);
  return result > 0 ? FILTER_RUN_CONSUMED : 0;
}

// The folder directory a move names: one of the account's folder.xml (by
// code or by name); empty for the inbox.
std::string known_folder(const UserInfo *user, const std::string &value) {
  std::string home;
  if (!user || user_home_path(user, &home, true) != 0) return std::string();
  return user_folders_find(home, value);
}

int act_moveto(const Step &s) {
  if (!s.user || s.send) return 0;
  std::string folder = known_folder(s.user, s.action.value);
  int rc = g_ops.store_local
               ? g_ops.store_local(s.context, s.user, s.message,
                                   folder.empty() ? nullptr : folder.c_str())
               : sendlocalmail(s.context ? s.context->thread_index : 0, s.user, s.message,
                               s.context ? s.context->queue : nullptr,
                               s.context ? s.context->item : nullptr, 1,
                               s.context ? s.context->group_flag : 0,
                               s.context ? s.context->system_white : 0,
                               s.context ? s.context->user_white : 0,
                               folder.empty() ? nullptr : folder.c_str(), 0);
  if (rc != 0) return rc < 0 ? rc : err_fail(ERR_FILE_MOVE, s.action.value.c_str());
  log_action(s, 1106, 1107, "was move to", true);
  return 0;
}

int act_message(const Step &s) {
  if (!server_config()->sms.enable) return 0;
  if (int rc = filter_copy_mail(s.message, s.user, s.filter, s.send)) return rc;
  log_action(s, 1108, 1109, "was messaged", true);
  return 0;
}

int act_mms(const Step &s) {
  if (!server_config()->mms.enable) return 0;
  if (int rc = filter_copy_mail(s.message, s.user, s.filter, s.send)) return rc;
  log_action(s, 1130, 1131, "was mmsed", false);
  return 0;
}

int act_custom(const Step &s) {
  if (int rc = filter_copy_mail(s.message, s.user, s.filter, s.send)) return rc;
  log_action(s, 1113, 1114, "was custommessageprocess", true);
  return 0;
}

struct ActionType {
  const char *name;
  int bit;
  bool needs_value;
  int (*run)(const Step &s);
};

const ActionType kActions[] = {
    {"reply", FILTER_ACT_REPLY, true, act_reply},
    {"reject", FILTER_ACT_REJECT, false, act_reject},
    {"return", FILTER_ACT_RETURN, false, act_return},
    {"forward", FILTER_ACT_FORWARD, true, act_forward},
    {"plugin", FILTER_ACT_PLUGIN, true, act_plugin},
    {"moveto", FILTER_ACT_MOVETO, true, act_moveto},
    {"message", FILTER_ACT_MESSAGE, true, act_message},
    {"mms", FILTER_ACT_MESSAGE, true, act_mms},
    {"custommessageprocess", FILTER_ACT_CUSTOM, false, act_custom},
};

}  // namespace

void filter_set_ops(const FilterOps *ops) { g_ops = ops ? *ops : FilterOps{}; }

int filter_run_action(SpoolMessage *message, const Filter &filter, int send,
                      const FilterContext *context, const UserInfo *user,
                      const char *group_address, int mask) {
  for (const FilterAction &action : filter.actions) {
    const ActionType *type = nullptr;
    for (const ActionType &t : kActions)
      if (str_compare_nocase(action.type.c_str(), t.name) == 0) type = &t;
    if (!type || !(mask & type->bit)) continue;
    if (type->needs_value && (!action.has_value || action.value.empty())) continue;
    int rc = type->run(Step{message, filter, action, send, context, user, group_address});
    if (rc < 0) {
      log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 1120,
                 "mail(msgid:%s) action %s (%s) of filter(%s) failed: %s", message->line3,
                 action.type.c_str(), action.value.c_str(), filter.qualified_name.c_str(),
                 err_text(rc));
      return rc;
    }
    if (rc == FILTER_RUN_CONSUMED || rc == FILTER_ACTION_SKIP_KIND) return rc;
  }
  return 0;
}
