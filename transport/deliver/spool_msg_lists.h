// Recipient lists of a loaded spool message: expansion of groups,
// organisation and address-book aliases into their members (each address
// once), and the mail-loop check.
#pragma once

#include "transport/spool/spool_msg.h"

// Replaces the recipient list by its expansion when any entry expanded or
// was dropped and the result is not empty; every recipient pending again.
// Skipped for failure reports and alert/error-response messages. 0 or
// ERR_MEMORY.
int spoolmsg_expand_lists(SpoolMessage *message);

// 0, or ERR_MAIL_LOOP (recorded) when the message has more "Received"
// headers than MAX_MTA_OPS.
int spoolmsg_check_loop(const SpoolMessage *message);

// Display names: "Name <addr>" or "addr". 0, or ERR_BAD_TAG_ADDRESS.
int addr_parse_display(const char *text, char *name, int name_size, char *address,
                       int address_size);
