/*
 * Answers CLOSE by leaving the selected folder and then sending the tagged reply; SEARCH, STORE,
 * COPY, EXPUNGE, CHECK and APPEND are refused with the bad-arguments reply whatever the client
 * sent.
 */
#include "access/imap4/imap_private.h"
int imap_cmd_search(ImapSession &s, bool) { return imap_bad_arguments(s); }
int imap_cmd_store(ImapSession &s, bool) { return imap_bad_arguments(s); }
int imap_cmd_copy(ImapSession &s, bool) { return imap_bad_arguments(s); }
int imap_cmd_expunge(ImapSession &s, bool) { return imap_bad_arguments(s); }
int imap_cmd_close(ImapSession &s, bool) { imap_unselect(s); imap_reply_tagged(s, imap_reply::kClosed); return IMAP_DONE; }
int imap_cmd_check(ImapSession &s, bool) { return imap_bad_arguments(s); }
int imap_cmd_append(ImapSession &s, bool) { return imap_bad_arguments(s); }
