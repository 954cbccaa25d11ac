// The mailbox-space check of a local account, asked at RCPT TO (size not
// known yet) and by local delivery before a message is stored, and the
// notice that tells the account its mailbox is (nearly) full.
//
// Only a message that does not fit is refused; a mailbox that is merely
// nearly full still takes it and gets the notice. Delivery keeps an
// over-quota recipient queued and retries it, so the notice for such a
// refusal is marked in the item's send log and sent once per recipient.
#include "transport/deliver/deliver_quota.h"

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/mailbox.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/mime_codec.h"
#include "foundation/text/mime_words.h"
#include "transport/spool/queue_commit.h"
#include "transport/spool/spool_queue.h"

namespace {

constexpr const char *kAlertSender = "QuoteAlarm";
constexpr const char *kAlertKind = "AlertMessage";
constexpr const char *kDefaultSubject = "Your mailbox space is not enough";
constexpr const char *kDefaultBody = "Mailbox space alert message";
constexpr const char *kSendLogMark = "[QuotaAlert] ";

DeliverQuotaOps g_ops{};

struct TextFree {
  void operator()(char *text) const { Sys_x_Free(text); }
};
using Text = std::unique_ptr<char, TextFree>;

uint64_t positive(int64_t value) { return value > 0 ? uint64_t(value) : 0; }

std::string base64_lines(const std::string &text) {
  std::string out(mime_base64_encoded_size(text.size()), '\0');
  out.resize(mime_base64_encode(text.data(), text.size(), out.data()));
  return out;
}

// Queues the notice for the account. 0 or the queue's error.
int send_notice(const UserInfo *account, const MailboxQuota &quota, const char *from,
                const char *subject) {
  const char *user = account->username ? account->username : "";
  const char *domain = account->domain ? account->domain : "";
  Text decoded(subject && *subject ? mime_decode_header_words(subject, nullptr) : nullptr);
  std::string refused_subject = decoded ? decoded.get() : (subject ? subject : "");
  std::string sender = from ? from : "";
  QuotaNotice values{user,
                         domain,
                         quota.max_kb > 0 ? uint64_t(quota.max_kb) * 1024 : 0,
                         positive(quota.max_msgs),
                         positive(quota.used_bytes),
                         positive(quota.used_msgs),
                         positive(quota.free_bytes),
                         positive(quota.free_msgs),
                         sender.c_str(),
                         refused_subject.c_str()};
  std::string notice_subject = kDefaultSubject, body;
  char *filled_subject = nullptr, *filled_body = nullptr;
  const DeliverQuotaOps &notice = g_ops;
  if (notice.quota_alert && notice.quota_alert(&values, &filled_subject, &filled_body)) {
    Text s(filled_subject), b(filled_body);
    if (s && *s) notice_subject = s.get();
    body = b ? b.get() : "";
  } else if (!refused_subject.empty() || !sender.empty()) {
    body = "Reject mail:" + refused_subject + "(From:" + sender + ")";
  } else {
    body = kDefaultBody;
  }
  Text word(mime_encode_word_utf8(notice_subject.c_str(), 0));
  std::string to = std::string(user) + "@" + domain;
  std::string alert_from = std::string(kAlertSender) + "@" + domain;
  return queue_commit_system_mail(domain, alert_from.c_str(), to.c_str(),
                                  word ? word.get() : notice_subject.c_str(),
                                  base64_lines(body).c_str(), kAlertKind);
}

// The check with the notice asked for separately for a nearly full and an
// over-quota mailbox (notice_over is asked only when such a notice is due);
// *over_noticed tells whether a notice for an over-quota refusal went out.
int quota_check(const UserInfo *account, int64_t size, bool notice_nearly,
                const std::function<bool()> &notice_over, const char *from, const char *subject,
                bool *over_noticed) {
  *over_noticed = false;
  std::string home;
  if (!account || user_home_path(account, &home, true) != 0) return 0;
  MailboxQuota quota{account->max_mailbox_size, account->max_mailbox_msgs, 0, 0, 0, 0};
  int checked = mailbox_quota_check(home.c_str(), &quota, 0);
  if (checked != 0 && checked != ERR_MAILBOX_FULL) {
    // Without the usage nothing can be told: the message is taken and no
    // notice goes out on a guess.
    Text chain(err_chain_string());
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0, "can't read the mailbox usage of %s@%s: %s",
               account->username, account->domain, chain ? chain.get() : "");
    return 0;
  }
  bool at_limit = checked == ERR_MAILBOX_FULL;
  int alarm_kb = server_config()->general.alarm_msgbox_size;
  bool over = false;
  bool due = deliver_quota_notice_due(&quota, at_limit, size, alarm_kb, account->usertype, &over);
  if (due && (over ? notice_over() : notice_nearly)) {
    if (send_notice(account, quota, from, subject) == 0) {
      *over_noticed = over;
    } else {
      Text chain(err_chain_string());
      log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0,
                 "can't queue the mailbox space notice for %s@%s: %s", account->username,
                 account->domain, chain ? chain.get() : "");
    }
  }
  if (!over) return 0;
  err_set(ERR_MAILBOX_FULL, account->username);
  return ERR_MAILBOX_FULL;
}

// The send log's mark of the notice for address: "[QuotaAlert] address".
bool notice_marked(SpoolQueue *queue, const SpoolQueueItem *item, const std::string &address) {
  char path[SYS_MAX_PATH];
  if (spool_item_path(queue, item, path, sizeof path, SPOOL_STATE_SLOG) != 0) return false;
  Text log(file_read_all(path));
  if (!log) return false;
  std::string line = kSendLogMark + address + "\r\n";
  for (const char *p = log.get(); (p = strstr(p, line.c_str())); p++)
    if (p == log.get() || p[-1] == '\n') return true;
  return false;
}

}  // namespace

void deliver_quota_set_ops(const DeliverQuotaOps *ops) { g_ops = ops ? *ops : DeliverQuotaOps{}; }

bool deliver_quota_notice_due(const MailboxQuota *quota, bool at_limit, int64_t size, int alarm_kb,
                            const char *usertype, bool *over) {
  *over = at_limit || !mailbox_quota_fits(quota, size);
  int64_t alarm_bytes = int64_t(alarm_kb < 0 ? 0 : alarm_kb) * 1024;
  bool nearly = (quota->free_bytes >= 0 && quota->free_bytes - size <= alarm_bytes) ||
                quota->free_msgs == 1;
  if (!*over && !nearly) return false;
  char type = usertype ? char(toupper(static_cast<unsigned char>(usertype[0]))) : 'U';
  return alarm_kb >= 0 && (type == 'U' || type == 'D');
}

int deliver_quota_alert(const UserInfo *account, int64_t size, bool alert, const char *from,
                      const char *subject) {
  bool over_noticed;
  return quota_check(account, size, alert, [alert] { return alert; }, from, subject,
                     &over_noticed);
}

int deliver_quota_alert_delivery(SpoolQueue *queue, SpoolQueueItem *item, const UserInfo *account,
                               int64_t size, const char *from, const char *subject) {
  char address[512];
  user_format_address(account, address, sizeof address);
  bool tracked = queue && item;
  // The send log is read only when a refusal's notice is due.
  auto not_yet_noticed = [&] { return !tracked || !notice_marked(queue, item, address); };
  bool over_noticed = false;
  int rc = quota_check(account, size, true, not_yet_noticed, from, subject, &over_noticed);
  if (over_noticed && tracked &&
      spool_item_append_log(queue, item, "%s%s", kSendLogMark, address) != 0)
    log_module(LOG_MOD_SENDMAIL, 0, LOG_ERROR, 0, "can't mark the quota notice of '%s'",
               item->file_name);
  return rc;
}
