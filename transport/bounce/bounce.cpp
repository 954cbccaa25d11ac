// Who gets a failure report, and what becomes of the failed queue item.
//
// A failed item's files are deleted only after its report was committed
// (made durable and queued); when no report can be made the file is frozen
// in froz instead, so every failed message ends either reported or kept.
#include "transport/bounce/bounce.h"

#include "core/domain.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "foundation/text/strarr.h"
#include "transport/spool/addr.h"
#include "transport/bounce/bounce_private.h"
#include "transport/deliver/deliver.h"
#include "transport/deliver/sendmail.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

BounceOps g_ops{};

constexpr const char *kReportUser = "ErrorNotify";

struct MessageFree {
  void operator()(SpoolMessage *m) const { spoolmsg_free(m); }
};
using MessagePtr = std::unique_ptr<SpoolMessage, MessageFree>;

struct UserFree {
  void operator()(UserInfo *u) const { user_info_free(u); }
};

bool is_report(const SpoolMessage *m) {
  BounceText commit(spoolmsg_header_value(m, "X-QZ-CommitType"));
  return commit && !str_compare_nocase(commit.get(), "ErrorResponse");
}

// Writes one report into a new queue item and commits it. 0 or the code;
// nothing stays in the queue on failure.
int queue_report(SpoolQueue *queue, SpoolMessage *m, const char *reason, const char *kept_copy,
                 const char *domain_line, const char *sender, const char *recipient) {
  if (!queue) return err_fail(ERR_FILE_CREATE, "spool queue");
  SpoolQueueItem *item = spool_item_create(queue);
  if (!item) return err_fail(ERR_FILE_CREATE, "spool item");
  char path[SYS_MAX_PATH];
  int rc = spool_item_path(queue, item, path, sizeof path, nullptr);
  if (rc == 0) rc = bounce_build(reason, kept_copy, domain_line, m, sender, recipient, path);
  if (rc == 0) rc = spool_queue_commit(queue, item, nullptr, nullptr, 0, 0);
  if (rc != 0) {
    (void)spool_item_remove_files(queue, item, 0);
    spool_item_free(queue, item);
    return rc;
  }
  log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 0,
             "failure report about mail(messageid:%s) queued for %s", m->line3, recipient);
  return 0;
}

std::string item_path(SpoolQueue *queue, const SpoolQueueItem *item) {
  char path[SYS_MAX_PATH];
  return spool_item_path(queue, item, path, sizeof path, nullptr) == 0 ? path : "";
}

// The loaded file of a path: as a spool file, else (plain_too) as a plain
// message; null with the loader's error recorded.
MessagePtr load(const char *path, bool plain_too) {
  MessagePtr m(spoolmsg_load(path, SPOOL_LOAD_SPOOL, 0));
  if (!m && plain_too) m.reset(spoolmsg_load(path, SPOOL_LOAD_PLAIN, 0));
  return m;
}

void log_failure(const char *what, const char *file) {
  BounceText chain(err_chain_string());
  log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0, "%s(%s): %s", what, file ? file : "",
             chain ? chain.get() : "");
}

}  // namespace

const BounceOps &bounce_ops() { return g_ops; }
void bounce_set_ops(const BounceOps *ops) { g_ops = ops ? *ops : BounceOps{}; }

bool bounce_address_ok(const char *address) {
  return address && *address && !strpbrk(address, "\r\n<>");
}

char *bounce_original_sender(const SpoolMessage *m) {
  BounceText header(spoolmsg_header_value(m, "X-QZ-OrgSender"));
  if (header) {
    char *trimmed = str_trim(header.get(), " \t");
    if (*trimmed) return str_dup(trimmed);
  }
  int n = strarr_count(m->senders);
  if (!m->null_sender && n > 0 && *m->senders[n - 1]) return str_dup(m->senders[n - 1]);
  err_set(ERR_EMPTY_SENDER, m->name);
  return nullptr;
}

int bounce_notify(SpoolMessage *m, const char *reason, const char *kept_copy) {
  // No report for the null sender: it is what reports themselves use.
  if (m->null_sender) return err_fail(ERR_EMPTY_SENDER, m->name);
  BounceText original(bounce_original_sender(m));
  if (!original) return ERR_EMPTY_SENDER;
  char user[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
  if (addr_split(original.get(), user, domain) == 0 && !str_compare_nocase(user, kReportUser) &&
      domain_is_hosted(domain))
    return 0;
  int n = strarr_count(m->senders);
  char first_domain[ADDR_DOMAIN_SIZE];
  if (n == 0 || addr_split(m->senders[0], nullptr, first_domain) != 0)
    return err_fail(ERR_CONFIG_INCOMPLETE, "sender");
  // The report's sender is a served domain's: mail that looks as if another
  // domain wrote it would be a forgery of that domain.
  std::string report_domain = first_domain;
  if (!domain_is_hosted(first_domain)) {
    const DomainRecord *def = domain_table_default(domain_table());
    if (def) report_domain = def->name;
  }
  std::string from = std::string(kReportUser) + "@" + report_domain;
  SpoolQueue *queue = spool_queue_global();
  if (int rc = queue_report(queue, m, reason, kept_copy, m->line2, from.c_str(), original.get()))
    return rc;
  std::string admin = server_config()->general.errors_admin;
  if (!admin.empty()) {
    if (queue_report(queue, m, reason, kept_copy, m->line2, from.c_str(), admin.c_str()) != 0)
      log_failure("can't queue the failure report copy for ERRORS_ADMIN", m->name);
  }
  return 0;
}

int bounce_notify_file(const char *path, const char *reason, const char *kept_copy) {
  MessagePtr m = load(path, false);
  if (!m) return err_get() < 0 ? err_get() : err_fail(ERR_SPOOL_FILE_INVALID, path);
  return bounce_notify(m.get(), reason, kept_copy);
}

int bounce_notify_item(SpoolQueue *queue, SpoolQueueItem *item, const char *reason,
                       const char *kept_copy) {
  return bounce_notify_file(item_path(queue, item).c_str(), reason, kept_copy);
}

int bounce_report_postmaster(SpoolMessage *m, const char *reason, const char *kept_copy) {
  std::string postmaster = server_config()->general.postmaster;
  if (postmaster.empty()) return err_fail(ERR_CONFIG_INCOMPLETE, "POSTMASTER");
  const DomainRecord *def = domain_table_default(domain_table());
  std::string domain = def ? def->name : "";
  return queue_report(spool_queue_global(), m, reason, kept_copy, domain.c_str(),
                      postmaster.c_str(), postmaster.c_str());
}

int bounce_report_postmaster_file(const char *path, const char *reason, const char *kept_copy) {
  MessagePtr m = load(path, true);
  if (!m) return err_get() < 0 ? err_get() : err_fail(ERR_SPOOL_FILE_INVALID, path);
  return bounce_report_postmaster(m.get(), reason, kept_copy);
}

int bounce_fail_item(SpoolMessage *m, SpoolQueue *queue, SpoolQueueItem *item,
                     const char *reason, const char *kept_copy) {
  int rc = m ? bounce_notify(m, reason, kept_copy) : bounce_notify_item(queue, item, reason, kept_copy);
  if (rc == 0 || rc == ERR_EMPTY_SENDER) {
    (void)spool_item_remove_files(queue, item, 0);
  } else {
    log_failure("failure report not written, mail file frozen", item->file_name);
    (void)spool_item_remove_files(queue, item, 1);
  }
  return rc;
}

void bounce_temporary(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *m,
                      const char *reason) {
  int rc = m ? bounce_notify(m, reason, nullptr) : bounce_notify_item(queue, item, reason, nullptr);
  if (rc != 0 && rc != ERR_EMPTY_SENDER)
    log_failure("can't queue the failure notice", item ? item->file_name : "");
}

void bounce_unreadable(SpoolQueue *queue, SpoolQueueItem *item, const char *reason) {
  std::string path = item_path(queue, item);
  if (bounce_report_postmaster_file(path.c_str(), reason, nullptr) == 0) {
    (void)spool_item_remove_files(queue, item, 0);
    return;
  }
  log_failure("postmaster report not written, mail file frozen", item->file_name);
  (void)spool_item_remove_files(queue, item, 1);
}

int delivery_retry_or_bounce(SpoolQueue *queue, SpoolQueueItem *item) {
  int rc = spool_queue_defer(queue, item);
  if (rc == 0) return 0;
  if (rc != ERR_SPOOL_MAX_RETRY) {
    // The file could not be moved to rsnd: it stays where it is and is
    // queued again rather than forgotten until the next start.
    log_failure("can't defer mail file", item->file_name);
    (void)spool_queue_push(queue, item, 0);
    return rc;
  }
  std::string path = item_path(queue, item);
  MessagePtr m = load(path.c_str(), false);
  if (!m) {
    bounce_unreadable(queue, item, err_get_text());
    spool_item_free(queue, item);
    return rc;
  }
  if (is_report(m.get())) {
    // A report that cannot be delivered is never reported.
    log_module(LOG_MOD_SENDMAIL, 0, LOG_MESSAGE, 0,
               "undeliverable failure report(%s) deleted after %d attempts", item->file_name,
               item->attempts);
    (void)spool_item_remove_files(queue, item, 0);
    spool_item_free(queue, item);
    return rc;
  }
  std::string kept;
  int n = strarr_count(m->senders);
  if (server_config()->sendmail.exception_enable && n > 0 && !m->null_sender) {
    std::unique_ptr<UserInfo, UserFree> from(user_lookup_by_address(m->senders[0], USER_LOOKUP_LOCAL));
    if (from && from->has_account_file &&
        spool_copy_to_user_folder(queue, item, m.get(), from.get(), "exception", &kept) != 0)
      kept.clear();
  }
  (void)bounce_fail_item(m.get(), queue, item, BOUNCE_REASON_MAX_RETRY,
                         kept.empty() ? nullptr : kept.c_str());
  spool_item_free(queue, item);
  return rc;
}

void bounce_fill_sendmail_hooks(SendmailOps *hooks) {
  hooks->bounce_temporary = bounce_temporary;
  hooks->bounce_unreadable = bounce_unreadable;
  hooks->retry_or_bounce = [](SpoolQueue *queue, SpoolQueueItem *item) {
    (void)delivery_retry_or_bounce(queue, item);
  };
}

void bounce_fill_deliver_hooks(DeliverOps *hooks) {
  hooks->bounce_original_sender = [](const SpoolMessage *m) { return bounce_original_sender(m); };
}
