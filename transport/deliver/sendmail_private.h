// What the files of the SENDMAIL module share among themselves.
#pragma once

#include "transport/deliver/sendmail.h"
#include "transport/spool/spool_msg.h"

#include <string>

struct UserInfo;

// White-list marks of one local recipient, handed on to sendlocalmail.
struct SendmailListMarks {
  int system_white;  // passed by the system or the recipient domain's white list
  int user_white;    // passed by the account's own whitelist.xml
};

// The white and black list step of one local recipient (user@domain, the
// account found for it): the system white list, the domain's white list,
// for LOCALMAIL mail that is not white-listed the system and the domain's
// black lists, then the account's own whitelist.xml and blacklist.xml.
// Fills *marks and returns false when delivery goes on; true when the
// recipient is dropped (logged, with a message-detail line for the
// account's own black list).
bool sendmail_lists_block(const SpoolMessage *message, const UserInfo *account,
                          const char *rcpt, const char *domain, SendmailListMarks *marks);

// The table installed with sendmail_set_ops.
const SendmailOps &sendmail_ops();
// The first envelope sender, "" when none.
const char *sendmail_sender_of(const SpoolMessage *message);
// Appends a delivered (or refused) message to its local sender's trace log
// with the delivery type; senders without a local account have none.
void sendmail_trace_delivery(const SpoolMessage *message, const char *rcpt, const char *type);
// True when rcpt, of a domain served here, has no account and a gateway
// rule (not excepted) sends it to another server.
bool sendmail_unknown_local_goes_remote(SpoolMessage *message, const char *rcpt);

// The filter steps of one message (sendmail_filters.cpp), through the
// filter functions of SendmailOps.
struct SendmailFilterState {
  bool send_filters_ran = false;  // the sender's send-side filters ran in this attempt
  bool remote_sent = false;       // a remote send succeeded in this attempt
  std::string delivered;          // the first recipient stored locally in this attempt
};
// True when no filter may run on the message: a filter wrote it
// (sendmail_filter_marked), or, for local recipients, it is a report
// ("X-QZ-CommitType").
bool sendmail_filters_barred(const SpoolMessage *message, bool remote);
// The sender's send-side filters, once per queue item. True when they
// finished the message (nothing more is delivered).
bool sendmail_send_filters(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *message,
                           int thread_index, bool remote, SendmailFilterState *state);
// The receive filters of a local recipient at sending time; true when they
// ended this recipient.
bool sendmail_rcpt_filters(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *message,
                           int thread_index, const UserInfo *account);
// Marks the recipients that need approval (not for approved mail).
void sendmail_approval_check(SpoolMessage *message);
// The approval step of recipient i: 1 when it was stored for its approver,
// 0 when it needs no approval, or the error when the request could not be
// stored (the recipient must stay pending: nothing passes the approver).
int sendmail_approval_hold(SpoolMessage *message, int i);
// The monitor lists after the recipients, each once per queue item.
void sendmail_monitors(SpoolQueue *queue, SpoolQueueItem *item, SpoolMessage *message,
                       int thread_index, const SendmailFilterState &state);
