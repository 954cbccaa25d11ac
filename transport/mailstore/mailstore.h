// The client of the remote mail store: with USER_AUTH_TYPE CLUSTER the
// accounts' mailboxes live in an outside store that the POP3 server lists,
// reads and deletes through, and that delivery stores into.
//
// One TCP connection per operation, one command line at a time, each
// answered by an SMTP-style reply whose code must lie in the 200 class;
// data lines (lists, messages) end with a lone "." and are dot-stuffed.
// Every store lives at 127.0.0.1:8890 unless CORVANE_MAILSTORE_PORT names
// another port (tests).
#pragma once

#include <cstdint>

struct UserInfo;

// The store of an account (host text, port).
struct MailStoreAddress {
  const char *host;
  int port;
};
MailStoreAddress mailstore_server_for_account(const UserInfo *user);

// The entry lines of box mbtype of account ("user@domain"): a new
// null-terminated array of new texts (each and the array Sys_x_Free), null
// on failure or when the store reports no mail.
char **mailstore_get_mail_list(const char *host, int port, const char *account, const char *mbtype);
// 0 done; -1 bad host address; -2 no connection; -3 no channel; -4
// "delmail" refused; -5 "delmail:" refused.
int mailstore_delete_mail(const char *host, int port, const char *account, const char *msgid);
// Message msgid into the file at path (created or emptied): 0; -2 bad host
// address; -3 no connection; -4 no channel; -5 "getmail" refused; -6
// "get:" refused; -7 the file cannot be created; -8 the reply ended before
// its final "." (the file is then removed: a cut message is no message).
int mailstore_fetch_mail(const char *host, int port, const char *account, const char *msgid,
                         const char *path);
// The file at path from offset to its end stored in box mbtype: 0; -2 bad
// host address; -3 no connection; -4 no channel; -5 "addmail" refused; -7
// "to:" refused; -8 "mbtype:" refused; -9 "data" or the final "." refused;
// -10 the file was not sent.
int mailstore_add_mail(const char *host, int port, const char *account, const char *mbtype,
                       const char *path, int64_t offset);

// The same for an account's record (mbtype null: "new"); a missing
// argument does nothing and gives 0 (the list: null).
char **mailstore_list_for_account(const UserInfo *user, const char *mbtype);
int mailstore_delete_for_account(const UserInfo *user, const char *msgid);
int mailstore_fetch_for_account(const UserInfo *user, const char *msgid, const char *path);
int mailstore_add_for_account(const UserInfo *user, const char *mbtype, const char *path,
                              int64_t offset);

// The forms the POP3 server and the mailbox store call: the account's
// "new" box, and a store by user and domain names.
char **mailstore_list_inbox(const UserInfo *user);
int mailstore_add_by_name(const char *user, const char *domain, const char *mbtype,
                          const char *path, int64_t offset);
