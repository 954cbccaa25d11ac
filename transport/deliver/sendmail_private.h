// What the files of the SENDMAIL module share among themselves.
#pragma once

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
