// SENDMAIL delivery threads: taking items, routing every recipient and the
// outcome of each attempt.
#include "transport/deliver/sendmail.h"

#include "core/alias.h"
#include "core/domain.h"
#include "core/group.h"
#include "core/mailbox.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/gblock.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "transport/spool/addr.h"
#include "transport/deliver/deliver.h"
#include "transport/deliver/sendmail_private.h"
#include "transport/deliver/spool_msg_lists.h"
#include "transport/smtp/smtp_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

SendmailOps g_hooks{};

// g_sendmail_state: the SendmailState block of the threads started last;
// each thread keeps the block it was started with.
std::atomic<GuardedBlock *> g_sendmail_state{nullptr};
std::vector<SysHandle> g_threads;

// In-delivery list.
std::mutex g_track_mutex;
std::vector<SpoolQueueItem *> g_inprogress;

struct SysFree {
  void operator()(char *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;

void track_begin(SpoolQueueItem *item) {
  std::lock_guard<std::mutex> lock(g_track_mutex);
  g_inprogress.push_back(item);
}
void track_end(SpoolQueueItem *item) {
  std::lock_guard<std::mutex> lock(g_track_mutex);
  g_inprogress.erase(std::remove(g_inprogress.begin(), g_inprogress.end(), item),
                     g_inprogress.end());
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

void retry_or_bounce(SpoolQueue *queue, SpoolQueueItem *item) {
  if (g_hooks.retry_or_bounce) return g_hooks.retry_or_bounce(queue, item);
  // A deferred item is on the rsnd list: the queue owns it again.
  if (spool_queue_defer(queue, item) == 0) return;
  // Attempts used up and no failure-report module to tell the sender:
  // keep the file (frozen) rather than delete mail.
  log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 1055, "mail file(%s) frozen after %d attempts",
             item->file_name, item->attempts);
  (void)spool_item_remove_files(queue, item, 1);
  spool_item_free(queue, item);
}

void bounce_unreadable(SpoolQueue *queue, SpoolQueueItem *item, const char *reason) {
  if (g_hooks.bounce_unreadable) return g_hooks.bounce_unreadable(queue, item, reason);
  log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 105, "mail file(%s) frozen: %s", item->file_name,
             reason ? reason : "");
  (void)spool_item_remove_files(queue, item, 1);
}

bool is_system_name(const char *user) {
  return !str_compare_nocase(user, "DomainNote") || !str_compare_nocase(user, "ErrorNotify") ||
         !str_compare_nocase(user, "QuoteAlarm");
}

const char *sender_of(const SpoolMessage *m) { return sendmail_sender_of(m); }

// One local recipient. 0 handled (delivered or refused for good), or the
// failure code (the recipient stays pending).
// Appends a delivered message to its local sender's trace log: kind 0, the
// Message-ID, sender, recipient and delivery type. Senders without a local
// account have no trace.
void trace_delivery(const SpoolMessage *m, const char *rcpt, const char *type) {
  sendmail_trace_delivery(m, rcpt, type);
}

int deliver_local_rcpt(SpoolQueue *queue, SpoolMessage *m, int thread_index,
                       SpoolQueueItem *item, const char *rcpt, const char *user,
                       const char *domain, SendmailFilterState *filters) {
  auto cfg = server_config();
  std::unique_ptr<UserInfo, void (*)(UserInfo *)> info(user_lookup(domain, user, USER_LOOKUP_ALL),
                                                        user_info_free);
  if (!info) {
    // A local sender keeps a copy of what could not be delivered.
    if (cfg->sendmail.exception_enable && *sender_of(m)) {
      std::unique_ptr<UserInfo, void (*)(UserInfo *)> from(
          user_lookup_by_address(sender_of(m), USER_LOOKUP_LOCAL), user_info_free);
      if (from && from->has_account_file)
        (void)spool_copy_to_user_folder(queue, item, m, from.get(), "exception", nullptr);
    }
    if (m->source != SPOOL_SOURCE_ERRORMESSAGE && !m->null_sender) {
      Text reason(str_format("Unknown user \"%s\" in domain \"%s\"", user, domain));
      if (g_hooks.bounce_temporary) g_hooks.bounce_temporary(queue, item, m, reason.get());
    }
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1073,
               "mail(messageid:%s) to unknown user(%s) not delivered", m->line3, rcpt);
    return 0;
  }
  const char *sender = sender_of(m);
  if (!*sender && !m->null_sender) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1070,
               "mail(SMTP_Domain = \"%s\" To = <%s>) has not <smtp from>", m->line2, rcpt);
    return 0;
  }
  if (*sender && !std::strchr(sender, '@') && !cfg->smtp.allow_null_sender) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1071,
               "mail(SMTP_Domain = \"%s\" FROM=<%s> To = <%s>) <smtp from> command is format "
               "error",
               m->line2, sender, rcpt);
    return 0;
  }
  SendmailListMarks marks{};
  if (sendmail_lists_block(m, info.get(), rcpt, domain, &marks)) return 0;
  if (sendmail_rcpt_filters(queue, item, m, thread_index, info.get())) return 0;
  if (info->enable_rcpt_localdomain && m->source != SPOOL_SOURCE_ERRORMESSAGE) {
    const char *at = std::strchr(sender, '@');
    if (!at || str_compare_nocase(at + 1, domain)) {
      log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1370,
                 "user(messageid:%s from:%s to:%s@%s) only can receive localdomain mail",
                 m->line3, sender, user, domain);
      return 0;
    }
  }
  int rc = sendlocalmail(thread_index, info.get(), m, queue, item, 1,
                         user_type_code(info.get()) == 1, marks.system_white, marks.user_white,
                         nullptr, 1);
  if (rc != 0) {
    Text chain(err_chain_string());
    if (m->xqz)
      log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 138,
                 "fail to send mail(messageid:%s x-qz:%s) to local user: SMTP_Domain = \"%s\" "
                 "From = <%s> To = <%s> because:%s",
                 m->line3, m->xqz, m->line2, m->sender_text, rcpt, chain ? chain.get() : "");
    else
      log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 137,
                 "fail to send mail(messageid:%s) to local user: SMTP_Domain = \"%s\" From = "
                 "<%s> To = <%s> because:%s",
                 m->line3, m->line2, m->sender_text, rcpt, chain ? chain.get() : "");
    return rc;
  }
  if (m->rcpt_count > 1) m->dirty = 1;
  if (filters->delivered.empty()) filters->delivered = rcpt;
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 107,
             "success to send mail(messageid:%s x-qz:%s) to local user: SMTP_Domain = \"%s\" "
             "From = <%s> To = <%s>",
             m->line3, m->xqz ? m->xqz : "", m->line2, m->sender_text, rcpt);
  if (cfg->general.enable_mail_trace) trace_delivery(m, rcpt, "LOCAL");
  return 0;
}

// Subscribe (type 1) and unsubscribe (type 2) aliases change the members
// of the group the alias names; the message itself is not delivered.
void handle_subscription(const SpoolMessage *m, const AliasRecord &alias, const char *rcpt) {
  const char *sender = sender_of(m);
  char group[ADDR_USER_SIZE], group_domain[ADDR_DOMAIN_SIZE];
  char user[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
  if (addr_split(alias.useraccount.c_str(), group, group_domain) != 0 ||
      addr_split(sender, user, domain) != 0)
    return;
  std::unique_ptr<GroupRecord, void (*)(GroupRecord *)> g(group_lookup(group, group_domain),
                                                          group_free);
  if (!g) return;
  if (alias.type == ALIAS_TYPE_SUBSCRIBE) {
    if (g->jointype == GROUP_JOIN_FREEJOIN && !group_has_member(user, domain, g.get()))
      (void)group_append_member(group, group_domain, sender);
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10720,
               "process mail(messageid:%s) for subscribe alias(to:%s)", m->line3, rcpt);
  } else {
    if (group_has_member(user, domain, g.get()))
      (void)group_remove_member(g.get(), group, group_domain, user, domain);
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10721,
               "process mail(messageid:%s) for unsubscribe alias(to:%s)", m->line3, rcpt);
  }
}

// Adds delta to the running count of block; the count before, or -1 when
// the block cannot be locked.
int add_running(GuardedBlock *block, int delta) {
  auto *state = static_cast<SendmailState *>(gblock_lock(block));
  if (!state) return -1;
  int before = state->running;
  state->running += delta;
  gblock_unlock(block);
  return before;
}

bool stop_requested(GuardedBlock *block) {
  auto *state = static_cast<SendmailState *>(gblock_lock(block));
  if (!state) return true;
  bool stop = (state->flags & SENDMAIL_STATE_STOP) != 0;
  gblock_unlock(block);
  return stop;
}

// A delivery thread: its index is the number of threads running when it
// starts (the first is 00).
int sendmail_thread(void *argument) {
  auto *block = static_cast<GuardedBlock *>(argument);
  int index = add_running(block, 1);
  if (index < 0) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 101, "SENDMAIL thread can't lock its state");
    return -1;
  }
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 102, "SENDMAIL thread [%02d] started", index);
  while (!stop_requested(block)) {
    SpoolQueue *queue = spool_queue_global();
    if (!queue) break;
    (void)sendmail_take_next(queue, index, 1);
  }
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 103, "SENDMAIL thread [%02d] exiting", index);
  (void)add_running(block, -1);
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 104, "SENDMAIL thread [%02d] stopped", index);
  return 0;
}

// A remote send that failed while its sender heard nothing of it: with
// DISTRIBUTE_SENDMAILBYNODES a local account's mail is handed to the first
// node of the installation, which sends it on. A refusal by network control
// was reported to the sender and a pause is no failure: both stay here, as
// does mail another node handed over. 0 when the node's copy is queued (the
// recipient is done), else rc.
int hand_to_first_node(SpoolMessage *m, const char *rcpt, int rc) {
  if (rc == ERR_NETCTL_REJECTED || rc == ERR_NETCTL_CONTROLLED) return rc;
  if (!g_hooks.distribute_first_node || !server_config()->distribute.sendmailbynodes) return rc;
  if (Text(spoolmsg_header_value(m, SENDMAIL_NODE_HEADER))) return rc;
  const char *sender = sender_of(m);
  if (!*sender || m->source == SPOOL_SOURCE_ERRORMESSAGE) return rc;
  std::unique_ptr<UserInfo, void (*)(UserInfo *)> account(
      user_lookup_by_address(sender, USER_LOOKUP_LOCAL), user_info_free);
  if (!account || !account->has_account_file) return rc;
  if (g_hooks.distribute_first_node(m, rcpt) <= 0) return rc;
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1050,
             "send mail(messageid:%s from:%s to:%s) by  distribute server", m->line3, sender, rcpt);
  if (m->rcpt_count > 1) m->dirty = 1;
  return 0;
}

}  // namespace

void sendmail_set_ops(const SendmailOps *hooks) { g_hooks = hooks ? *hooks : SendmailOps{}; }

const SendmailOps &sendmail_ops() { return g_hooks; }

const char *sendmail_sender_of(const SpoolMessage *m) {
  int n = strarr_count(m->senders);
  return n > 0 ? m->senders[0] : "";
}

void sendmail_trace_delivery(const SpoolMessage *m, const char *rcpt, const char *type) {
  const char *sender = sendmail_sender_of(m);
  if (!*sender) return;
  std::unique_ptr<UserInfo, void (*)(UserInfo *)> from(
      user_lookup_by_address(sender, USER_LOOKUP_LOCAL), user_info_free);
  std::string home;
  if (!from || !from->has_account_file || user_home_path(from.get(), &home, true) != 0) return;
  (void)mailbox_trace_append(home.c_str(), 0, m->line3, sender, rcpt, type);
}

int sendmail_process_message(SpoolQueue *queue, SpoolMessage *m, int thread_index,
                             SpoolQueueItem *item) {
  log_module(LOG_MOD_SENDMAIL, 0, LOG_DEBUG, 10700,
             "start to process message(THREADID:%d MESSAGEID:%s FILE:%s)", thread_index,
             m->line3, m->name);
  Text commit(spoolmsg_header_value(m, "X-QZ-CommitType"));
  bool error_response = commit && !str_compare_nocase(commit.get(), "ErrorResponse");
  std::set<std::string> handled;  // each address delivered once per message
  SendmailFilterState filters;
  sendmail_approval_check(m);
  int result = 0;
  for (int i = 0; i < m->rcpt_count; i++) {
    m->current_rcpt = i;
    m->single_rcpt = 1;
    if (m->rcpt_state[i]) continue;
    m->rcpt_state[i] = 1;
    const char *rcpt = m->rcpts[i];
    char user[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
    if (addr_split(rcpt, user, domain) != 0) continue;
    if (is_system_name(user) && (error_response || !str_compare_nocase(user, "ErrorNotify")))
      continue;
    if (!handled.insert(lower(rcpt)).second) continue;
    if (g_hooks.distribute_recipient) {
      // A user of another node: 1 queued for it, negative: try again later.
      int queued = g_hooks.distribute_recipient(m, rcpt);
      if (queued < 0) {
        m->rcpt_state[i] = 0;
        result = queued;
      } else if (queued > 0 && m->rcpt_count > 1) {
        m->dirty = 1;
      }
      if (queued != 0) continue;
    }
    AliasRecord alias;
    if (alias_list_find_address(alias_list(), user, domain, &alias)) {
      if (alias.type == ALIAS_TYPE_SUBSCRIBE || alias.type == ALIAS_TYPE_UNSUBSCRIBE) {
        handle_subscription(m, alias, rcpt);
        continue;
      }
      // Lists were expanded when the file was loaded; one still named here
      // refused the sender or had no members.
      if (alias.type == ALIAS_TYPE_DEPARTMENT || alias.type == ALIAS_TYPE_ADDRESSBOOK) {
        log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 1072202,
                   "mail(messageid:%s) for list(%s) from:%s not distributed", m->line3, rcpt,
                   sender_of(m));
        continue;
      }
    }
    // Held for approval: the approver decides; a request that could not be
    // stored keeps the recipient pending.
    int held = sendmail_approval_hold(m, i);
    if (held < 0) {
      m->rcpt_state[i] = 0;
      result = held;
      continue;
    }
    if (held > 0) continue;
    const char *gateway = m->gateways ? m->gateways[i] : nullptr;
    bool local = !gateway && domain_is_hosted(domain) &&
                 !sendmail_unknown_local_goes_remote(m, rcpt);
    // The sender's send-side filters, once: a rule that takes the message
    // finishes it.
    if (sendmail_send_filters(queue, item, m, thread_index, !local, &filters)) {
      log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 10730,
                 "mail(messageid:%s) finished by the send filters of %s", m->line3,
                 sender_of(m));
      return 0;
    }
    int rc;
    if (local) {
      rc = deliver_local_rcpt(queue, m, thread_index, item, rcpt, user, domain, &filters);
    } else if (g_hooks.send_remote) {
      rc = g_hooks.send_remote(queue, item, m, rcpt, gateway);
    } else {
      rc = sendmail_send_remote(queue, item, m, rcpt, gateway);
    }
    if (!local && rc != 0) rc = hand_to_first_node(m, rcpt, rc);
    if (rc != 0) {
      m->rcpt_state[i] = 0;
      result = rc;
    } else if (!local) {
      filters.remote_sent = true;
    }
  }
  if (!error_response) sendmail_monitors(queue, item, m, thread_index, filters);
  return result;
}

int sendmail_handle_item(SpoolQueue *queue, SpoolQueueItem *item, int thread_index) {
  // The list expansion, the monitors and the delivery each look up the
  // recipients: their account files are read once for the item.
  UserLookupScope lookups;
  char path[SYS_MAX_PATH];
  if (spool_item_path(queue, item, path, sizeof path, nullptr) != 0) {
    spool_item_free(queue, item);
    return ERR_FILE_CREATE;
  }
  SpoolMessage *m = spoolmsg_load(path, SPOOL_LOAD_SPOOL, 1);
  if (!m) {
    const char *text = err_get_text();
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 105, "%s", text);
    bounce_unreadable(queue, item, text);
    spool_item_free(queue, item);
    return ERR_SPOOL_FILE_INVALID;
  }
  if (spoolmsg_check_loop(m) != 0) {
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 140,
               "Message <messageid:%s> blocked by mail loop check !", m->line3);
    spoolmsg_free(m);
    bounce_unreadable(queue, item, err_text(ERR_MAIL_LOOP));
    spool_item_free(queue, item);
    return ERR_MAIL_LOOP;
  }
  if (!item->listing_line) item->listing_line = spoolmsg_listing_line(nullptr, m);
  track_begin(item);
  spool_item_set_result(item, SPOOL_RESULT_NONE);
  int rc = sendmail_process_message(queue, m, thread_index, item);
  track_end(item);
  if (rc == 0) {
    // Every stored copy was synced by local delivery: the spool file may go.
    spoolmsg_free(m);
    (void)spool_item_remove_files(queue, item, 0);
    spool_item_free(queue, item);
    return 0;
  }
  if (spool_item_exists(queue, item) != 0) {
    spoolmsg_free(m);
    spool_item_free(queue, item);
    return rc;
  }
  // Delivered recipients leave the file, so a retry goes to the rest only;
  // a file of which nothing was delivered stays as it is.
  if (m->dirty) (void)spoolmsg_flush(m, 0);
  spoolmsg_free(m);
  switch (spool_item_result(item)) {
    case SPOOL_RESULT_PUSH_BACK:
      // A pause is no failed attempt: the count taken by the pop is given back.
      if (item->attempts > 0) item->attempts--;
      Sys_x_Sleep(2);
      (void)spool_queue_push(queue, item, 0);
      break;
    case SPOOL_RESULT_DELETE:
      (void)spool_item_remove_files(queue, item, 0);
      spool_item_free(queue, item);
      break;
    default:
      retry_or_bounce(queue, item);
      break;
  }
  return rc;
}

int sendmail_take_next(SpoolQueue *queue, int thread_index, int seconds) {
  err_clear();
  SpoolQueueItem *item = spool_queue_pop(queue, seconds);
  if (!item) return 0;
  (void)sendmail_handle_item(queue, item, thread_index);
  return 1;
}

int sendmail_module_start() {
  auto cfg = server_config();
  // The loader asks the directory whether an address is local and expands
  // list recipients of each file it loads for delivery.
  SpoolMsgOps spool_hooks{user_exists_by_address, spoolmsg_expand_lists};
  spoolmsg_set_ops(&spool_hooks);
  // The control server's list of outgoing channels starts empty.
  smtp_channel_list_init();
  int count = std::clamp(cfg->sendmail.max_threads > 0 ? cfg->sendmail.max_threads : 32, 1, 1024);
  GuardedBlock *block = gblock_new(sizeof(SendmailState));
  if (!block) return ERR_MEMORY;
  g_sendmail_state = block;
  for (int i = 0; i < count; i++) {
    SysHandle t = Sys_x_CreateThread(sendmail_thread, block);
    if (!t) {
      err_set(ERR_MEMORY);
      return ERR_MEMORY;
    }
    g_threads.push_back(t);
  }
  return 0;
}

void sendmail_module_stop() {
  GuardedBlock *block = g_sendmail_state.load();
  if (auto *state = static_cast<SendmailState *>(gblock_lock(block))) {
    state->flags |= SENDMAIL_STATE_STOP;
    gblock_unlock(block);
  }
  for (SysHandle t : g_threads) {
    (void)Sys_x_WaitThread(t, 10);
    (void)Sys_x_CloseThread(t, 1);
  }
  g_threads.clear();
  // A thread still delivering after its wait keeps reading the block (it is
  // only left detached): the block then stays, with its stop bit set.
  SendmailState last{};
  if (block && sendmail_state_get(&last) == 0 && last.running == 0) {
    g_sendmail_state = nullptr;
    gblock_free(block);
  }
}

int sendmail_state_get(SendmailState *out) {
  GuardedBlock *block = g_sendmail_state.load();
  auto *state = static_cast<SendmailState *>(gblock_lock(block));
  if (!state) {
    *out = SendmailState{};
    err_set(ERR_NOT_LOCKED, "sendmail state");
    return ERR_NOT_LOCKED;
  }
  *out = *state;
  gblock_unlock(block);
  return 0;
}

int sendmail_state_add_running(int delta) {
  if (add_running(g_sendmail_state.load(), delta) < 0) {
    err_set(ERR_NOT_LOCKED, "sendmail state");
    return ERR_NOT_LOCKED;
  }
  return 0;
}

int sendmail_running_threads() {
  SendmailState state{};
  return sendmail_state_get(&state) == 0 ? state.running : 0;
}

char *sendmail_track_list(int start, int *count, int *total) {
  std::lock_guard<std::mutex> lock(g_track_mutex);
  int wanted = count ? *count : 0;
  *total = static_cast<int>(g_inprogress.size());
  char *text = nullptr;
  int listed = 0;
  for (int pos = start; pos < *total && listed < wanted; pos++, listed++) {
    const char *line = g_inprogress[pos]->listing_line;
    text = str_append(text, line ? line : "");
    text = str_append(text, "\r\n");
  }
  if (count) *count = listed;
  return text;
}
