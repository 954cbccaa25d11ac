// The filter steps of the delivery threads: approval, the sender's
// send-side filters, a local recipient's receive filters at sending time,
// the monitor lists, and the approval request file.
//
// Steps that must run once per message are marked on the queue item, so a
// retry after a failed recipient does not run them again.
#include "transport/deliver/sendmail_private.h"

#include "core/mailbox.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"

#include <cstring>
#include <memory>

namespace {

using UserPtr = std::unique_ptr<UserInfo, void (*)(UserInfo *)>;

UserPtr local_account(const char *address) {
  UserPtr u(address && *address ? user_lookup_by_address(address, USER_LOOKUP_LOCAL) : nullptr,
            user_info_free);
  if (u && !u->has_account_file) u.reset();
  return u;
}

bool has_header(const SpoolMessage *m, const char *name) {
  return msghdr_find(m->headers, name) != nullptr;
}

void log_failure(const SpoolMessage *m, const char *step, int rc) {
  log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 1122, "%s of mail(messageid:%s) failed: %s", step,
             m->line3, err_text(rc));
}

}  // namespace

bool sendmail_filter_marked(const SpoolMessage *m) {
  if (!has_header(m, "X-QZ-Filter")) return false;
  const char *agent = m->line1;
  for (int i = 0; i < 5 && agent; i++) {
    agent = std::strchr(agent, ';');
    if (agent) agent++;
  }
  return agent && (!str_compare_nocase(agent, "forward mail") ||
                   !str_compare_nocase(agent, "create new mail"));
}

bool sendmail_filters_barred(const SpoolMessage *m, bool remote) {
  return sendmail_filter_marked(m) || (!remote && has_header(m, "X-QZ-CommitType"));
}

bool sendmail_send_filters(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *m,
                           int thread_index, bool remote, SendmailFilterState *state) {
  const SendmailOps &ops = sendmail_ops();
  if (!ops.run_send_filters || item->send_filters_done || sendmail_filters_barred(m, remote))
    return false;
  UserPtr sender = local_account(sendmail_sender_of(m));
  // A sender without an account has no rules of its own; mail it relays
  // takes the system rules when so configured.
  if (!sender && !(remote && server_config()->sendmail.relay_enable_system_filter)) return false;
  item->send_filters_done = 1;
  if (sender) state->send_filters_ran = true;
  DeliverFilterContext context{queue, item, thread_index};
  int rc = ops.run_send_filters(&context, m, sender.get());
  if (rc < 0) log_failure(m, "send filters", rc);
  return rc > 0;
}

bool sendmail_rcpt_filters(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *m,
                           int thread_index, const UserInfo *account) {
  const SendmailOps &ops = sendmail_ops();
  if (!ops.run_rcpt_filters || sendmail_filters_barred(m, false)) return false;
  DeliverFilterContext context{queue, item, thread_index};
  int rc = ops.run_rcpt_filters(&context, m, account);
  if (rc < 0) log_failure(m, "receive filters", rc);
  return rc == 2;
}

void sendmail_approval_check(SpoolMessage *m) {
  const SendmailOps &ops = sendmail_ops();
  if (!ops.check_approval || m->source == SPOOL_SOURCE_APPROVE) return;
  UserPtr sender = local_account(sendmail_sender_of(m));
  ops.check_approval(m, sender.get());
}

int sendmail_approval_hold(SpoolMessage *m, int i) {
  if (!m->approved || !m->approved[i] || !m->approvers || !m->approvers[i]) return 0;
  if (!str_compare_nocase(m->rcpts[i], sendmail_sender_of(m))) return 0;
  UserPtr approver = local_account(m->approvers[i]);
  if (!approver) return 0;
  if (int rc = sendmail_request_approval(approver.get(), m, i)) {
    log_failure(m, "approval request", rc);
    return rc;
  }
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10724,
             "mail(messageid:%s) need to approve(from:%s to:%s)", m->line3, sendmail_sender_of(m),
             m->rcpts[i]);
  return 1;
}

void sendmail_monitors(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *m,
                       int thread_index, const SendmailFilterState &state) {
  const SendmailOps &ops = sendmail_ops();
  if (!ops.run_monitor || sendmail_filter_marked(m) ||
      m->source == SPOOL_SOURCE_ERRORMESSAGE)
    return;
  DeliverFilterContext context{queue, item, thread_index};
  if ((state.remote_sent || state.send_filters_ran) && !item->send_monitor_done) {
    item->send_monitor_done = 1;
    UserPtr sender = local_account(sendmail_sender_of(m));
    int rc = ops.run_monitor(&context, m, sender.get(), 1);
    if (rc < 0) log_failure(m, "send monitor", rc);
  }
  if (!state.delivered.empty() && !item->recv_monitor_done) {
    item->recv_monitor_done = 1;
    UserPtr rcpt = local_account(state.delivered.c_str());
    int rc = ops.run_monitor(&context, m, rcpt.get(), 0);
    if (rc < 0) log_failure(m, "receive monitor", rc);
  }
}

int sendmail_request_approval(const UserInfo *approver, SpoolMessage *m, int rcpt) {
  std::string home;
  if (int rc = user_home_path(approver, &home, true)) return rc;
  std::string dir = home + "approve";
  if (!Sys_x_IsDir(dir.c_str())) (void)Sys_x_MakeDir(dir.c_str());
  char temp[SYS_MAX_PATH];
  if (Sys_x_TempFileName(temp, sizeof temp)) return err_fail(ERR_FILE_CREATE);
  const char *base = std::strrchr(temp, '/');
  std::string name = base ? base + 1 : temp;
  std::string target = dir + "/" + name;
  std::string head = std::string("MAIL FROM:<") + sendmail_sender_of(m) + ">\r\nRCPT TO:<" +
                     m->rcpts[rcpt] + ">\r\n\r\n";
  int rc = 0;
  BufFile *out = Sys_x_OpenWrite(temp, 0, 1);
  if (!out) {
    rc = err_fail(ERR_FILE_CREATE, temp);
  } else {
    if (Sys_x_Write(out, head.data(), int(head.size())) != int(head.size())) rc = ERR_FILE_WRITE;
    if (rc == 0) rc = spoolmsg_write_content(m, out);
    // Synced before the rename and the directory after it: once the
    // recipient counts as handled, the request is on disk.
    if (rc == 0) rc = Sys_x_Flush(out);
    Sys_x_Close(out);
    if (rc != 0) rc = err_fail(rc < 0 ? rc : ERR_FILE_WRITE, temp);
  }
  if (rc == 0 && Sys_x_MoveFile(temp, target.c_str()) != 0)
    rc = err_fail(ERR_FILE_MOVE, target.c_str());
  if (rc == 0) (void)Sys_x_SyncDir(dir.c_str());
  if (Sys_x_FileExists(temp)) (void)Sys_x_DeleteFile(temp);
  if (rc == 0) mailstore_notify_add(approver->username, approver->domain,
                                    ("approve@" + name).c_str());
  return rc;
}
