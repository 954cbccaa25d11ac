// The filter entries of the delivery tables.
#include "filtering/rules/filter_hooks.h"

#include "filtering/rules/filter_private.h"
#include "core/user.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

#include <memory>

namespace {

// Mail written by a filter, and reports, run no filters: this is what ends
// forwarding and reply loops.
bool barred(const SpoolMessage *m) {
  return sendmail_filter_marked(m) || msghdr_find(m->headers, "X-QZ-CommitType");
}

// The group a message reached its recipient through, for "@@" forwards.
std::string group_of(const SpoolMessage *m) { return filter_header(m, "X-QZ-Group"); }

// The result points into s, so callers keep the group in a local variable that lives until the
// filter run returns. An empty group becomes null.
const char *or_null(const std::string &s) { return s.empty() ? nullptr : s.c_str(); }

int receive_filters(const DeliverFilterContext *context, const UserInfo *user, SpoolMessage *m,
                    int direction) {
  if (barred(m)) return 0;
  std::string group = group_of(m);
  return filter_run_user_filters(context, m, user, or_null(group), direction, FILTER_MASK_LOCAL,
                                 nullptr);
}

void check_approval(SpoolMessage *m, const UserInfo *sender) {
  // approved and approvers run parallel to rcpts; without both arrays there is nowhere to record a
  // decision.
  if (!m->approved || !m->approvers) return;
  // Without a sender the domain is null, which leaves the server file's rules alone.
  std::unique_ptr<FilterList, void (*)(FilterList *)> list(
      filter_load_approve_list(sender ? sender->domain : nullptr, 1), filter_list_free);
  if (!list) return;
  // One body object serves all rules and recipients of this message.
  std::unique_ptr<FilterBody, void (*)(FilterBody *)> body(filter_body_new(m), filter_body_free);
  for (const auto &rule : list->rules) {
    if (!rule->enable) continue;
    std::string approver = filter_forward_address(*rule);
    if (approver.empty() || !filter_address_ok(approver)) continue;
    for (int i = 0; i < m->rcpt_count; i++) {
      // Recipients are tested one at a time, and one already approved is skipped, so the first
      // matching rule decides. If rule 1 matches recipient A and rule 2 matches A and B, A keeps
      // the approver of rule 1 and B gets that of rule 2.
      if (m->approved[i] || !filter_match_conditions(*rule, m, body.get(), m->rcpts[i])) continue;
      // Copying comes before any change: when it fails, the recipient stays unmarked with its old
      // approver, and a later rule may still take it.
      char *copy = str_dup(approver.c_str());
      if (!copy) continue;
      m->approved[i] = 1;
      Sys_x_Free(m->approvers[i]);
      m->approvers[i] = copy;
      log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 11309,
                 "mail( messageid:%s msgid:%s) need to approve by approvelist(%s)", m->name,
                 m->line3, rule->qualified_name.c_str());
    }
  }
}

int send_filters(const DeliverFilterContext *context, SpoolMessage *m, const UserInfo *sender) {
  std::string group = group_of(m);
  return filter_run_user_filters(context, m, sender, or_null(group), 1, FILTER_MASK_SENDING,
                                 nullptr);
}

// Runs the recipient's rules, direction 0, while the message is still being sent; the mask tells
// this run from the one at local delivery.
int rcpt_filters(const DeliverFilterContext *context, SpoolMessage *m, const UserInfo *rcpt) {
  if (barred(m)) return 0;
  std::string group = group_of(m);
  return filter_run_user_filters(context, m, rcpt, or_null(group), 0, FILTER_MASK_AT_SENDING,
                                 nullptr);
}

int monitor(const DeliverFilterContext *context, SpoolMessage *m, const UserInfo *user,
            int send) {
  std::string group = group_of(m);
  return filter_run_monitor_list(context, m, user, or_null(group), send, FILTER_MASK_SENDING,
                                 nullptr);
}

}  // namespace

// Sets this one entry and leaves the rest of the table as it was.
void filter_fill_deliver_ops(DeliverOps *ops) { ops->run_user_filters = receive_filters; }

void filter_fill_sendmail_ops(SendmailOps *ops) {
  ops->check_approval = check_approval;
  ops->run_send_filters = send_filters;
  ops->run_rcpt_filters = rcpt_filters;
  ops->run_monitor = monitor;
}

int filter_monitor_dups_setup() {
  monitor_dedup_init();
  return 0;
}
