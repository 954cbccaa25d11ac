// What the files of the SENDMAIL module share among themselves.
#pragma once

#include "transport/deliver/sendmail.h"
#include "transport/spool/spool_msg.h"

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
