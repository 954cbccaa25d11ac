// The mailbox-space check of a local account, asked by the ESMTP server at
// RCPT TO and by local delivery before a message is stored, and the notice
// that tells the account its mailbox is (nearly) full.
#pragma once

#include <cstdint>

struct UserInfo;
struct SpoolQueue;
struct SpoolQueueItem;
struct MailboxQuota;

// What the mailbox-space notice of an account may name: its limits and
// usage (bytes and messages; limits of 0 mean none) and the message that
// set it off (decoded subject and sender, may be empty).
struct QuotaNotice {
  const char *user;
  const char *domain;
  uint64_t max_size;
  uint64_t max_num;
  uint64_t now_size;
  uint64_t now_num;
  uint64_t spare_size;
  uint64_t spare_num;
  const char *from;
  const char *subject;
};

// The administrator's notice templates. Null: no template, built-in texts.
struct DeliverQuotaOps {
  // Fills the "quotaalert" template for the values: new UTF-8 texts
  // (Sys_x_Free) into *subject (null or empty: the built-in subject) and
  // *body; false when there is no such template.
  bool (*quota_alert)(const QuotaNotice *values, char **subject, char **body);
};

// Installs the table (copied; null restores the built-in texts).
void deliver_quota_set_ops(const DeliverQuotaOps *ops);

// Mailbox-space check of a local account before a message of size bytes
// is stored (0 at RCPT, when the size is not known). ERR_MAILBOX_FULL
// (recorded) when the message does not fit; 0 when it does, also when the
// mailbox is nearly full (free space after it at most ALARM_MSGBOX_SIZE
// kilobytes, or room for this one message only). With alert set, an over
// or nearly full mailbox of usertype "U" or "D" gets a notice from
// "QuoteAlarm@<domain>" naming the message's sender and subject (either
// may be null), unless ALARM_MSGBOX_SIZE is negative.
int deliver_quota_alert(const UserInfo *account, int64_t size, bool alert, const char *from,
                        const char *subject);

// The same check for local delivery of the queued item (alert on): the
// notice for an over-quota refusal goes out once per recipient of the item,
// marked in its send log, however often the recipient is retried; the
// notice for a nearly full mailbox goes with every message it takes. queue
// and item may be null (no mark: every refusal gets its notice).
int deliver_quota_alert_delivery(SpoolQueue *queue, SpoolQueueItem *item, const UserInfo *account,
                                 int64_t size, const char *from, const char *subject);

// Whether a mailbox-space notice is due for a message of size bytes into a
// mailbox with quota as filled by mailbox_quota_check (at_limit: it found the
// mailbox at a limit): when the message does not fit (*over set) or the
// mailbox is nearly full (free space after the message at most alarm_kb
// kilobytes, a negative alarm_kb counting as 0, or room for one message
// only), for usertype "U" or "D", and never when alarm_kb is negative.
bool deliver_quota_notice_due(const MailboxQuota *quota, bool at_limit, int64_t size, int alarm_kb,
                              const char *usertype, bool *over);
