// Delivery failure reports: when a message cannot be delivered the server
// writes a report as a new spool file and queues it, to the message's
// sender (with a copy to ERRORS_ADMIN) or, for a file that cannot be read
// or that loops, to the postmaster; and it decides what becomes of the
// failed queue item afterwards (deleted once a report is queued, frozen in
// froz when none could be made).
//
// Reports never breed reports: a report (commit type "ErrorResponse") that
// fails is deleted, mail from "ErrorNotify" at a served domain gets none,
// a message carrying a "Corvane-Error" header (another server's report)
// gets none, and neither does a message with the null sender.
#pragma once

#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_queue.h"

#include <cstdint>

struct SendmailOps;
struct DeliverOps;

// What the report module asks of the layers above it. Null entries: the
// fallback written beside each.
struct BounceOps {
  // Writes the message of the file at path from offset to its end into out,
  // without its attachments. 0 or a negative code. Null: a report of layout
  // INCLUDE_ORGMSG_NOACCTCH attaches the message's header section alone.
  int (*copy_without_attachments)(const char *path, int64_t offset, BufFile *out);
};
void bounce_set_ops(const BounceOps *ops);

// Reason of the final report of an item whose attempts ran out.
inline constexpr const char *BOUNCE_REASON_MAX_RETRY =
    "The maximum number of tentatives has been reached";

// Writes the report about message into a new file at output_path: envelope
// from sender to recipient for domain_line, the report's headers, and the
// "senderror" template or the default text, laid out by
// ERRORS_MESSAGE_ATTACH_TYPE. kept_copy names the copy kept in the sender's
// exception folder (may be null). 0; ERR_FILE_CREATE; ERR_ERROR_LOOP when
// the message carries a "Corvane-Error" header (the output is deleted);
// ERR_BAD_ADDRESS for an address holding CR, LF, "<" or ">"; or a read or
// write error (the caller removes the output).
[[nodiscard]] int bounce_build(const char *reason, const char *kept_copy, const char *domain_line,
                               SpoolMessage *message, const char *sender, const char *recipient,
                               const char *output_path);

// The original sender: the "X-QZ-OrgSender" value, else the last envelope
// sender. New text (Sys_x_Free), or null with ERR_EMPTY_SENDER recorded.
[[nodiscard]] char *bounce_original_sender(const SpoolMessage *message);

// Queues the report to the original sender from "ErrorNotify@<domain>" and,
// when ERRORS_ADMIN is set, a copy to that address. 0 (also when the sender
// is ErrorNotify at a served domain: nothing is sent), ERR_EMPTY_SENDER for
// a message without a sender, or the error of the first report that could
// not be queued.
[[nodiscard]] int bounce_notify(SpoolMessage *message, const char *reason, const char *kept_copy);
// The same for the file at path / the item's file (loaded without list
// expansion).
[[nodiscard]] int bounce_notify_file(const char *path, const char *reason, const char *kept_copy);
[[nodiscard]] int bounce_notify_item(SpoolQueue *queue, SpoolQueueItem *item, const char *reason,
                                     const char *kept_copy);

// Queues a report to POSTMASTER (sender and recipient both). 0, or
// ERR_CONFIG_INCOMPLETE without POSTMASTER, or the queue's error.
[[nodiscard]] int bounce_report_postmaster(SpoolMessage *message, const char *reason,
                                           const char *kept_copy);
// The same for a file: loaded as a spool file, else as a plain message.
[[nodiscard]] int bounce_report_postmaster_file(const char *path, const char *reason,
                                                const char *kept_copy);

// The final report of an item (message may be null: the item's file is
// loaded). Deletes the item's files when the report was queued or the
// message has no sender, freezes them otherwise. The item is not freed.
// Returns the report's result.
int bounce_fail_item(SpoolMessage *message, SpoolQueue *queue, SpoolQueueItem *item,
                     const char *reason, const char *kept_copy);

// SendmailOps::bounce_temporary: a notice to the sender; the item stays.
void bounce_temporary(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *message,
                      const char *reason);
// SendmailOps::bounce_unreadable: reports the file to the postmaster and
// deletes it, or freezes it when no report could be queued. The caller
// frees the item.
void bounce_unreadable(SpoolQueue *queue, SpoolQueueItem *item, const char *reason);
// After a failed attempt: defers the item for a retry; at the attempt limit
// deletes a report, keeps an exception copy for a local sender
// (SMAIL_EXCEPTION_ENABLE) and sends the final report (bounce_fail_item),
// then frees the item. Returns the defer's result (0 deferred).
int delivery_retry_or_bounce(SpoolQueue *queue, SpoolQueueItem *item);

// Fills the report entries of the delivery threads' and of local
// delivery's hook tables (other entries are left as they are).
void bounce_fill_sendmail_hooks(SendmailOps *hooks);
void bounce_fill_deliver_hooks(DeliverOps *hooks);
