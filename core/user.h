// Who a mail account is: the UserInfo record and the lookup every protocol
// uses (SMTP senders and recipients, POP3 and IMAP4 logins, delivery,
// filters, XMPP, the node links), the password check and the home paths.
//
// A record comes from the account's account.xml and module.xml
// (account.h), from the auth centre, from the users other nodes announce,
// or is made up from an alias entry. Only records read from an account file
// or from the auth centre can log in (has_account_file); the others only
// route mail.
//
// Every name from outside passes safe_name_ok (core/safe_name.h) before a
// path is built; a refused name is "not found".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct PairList;

// Kinds of record.
enum UserKind : uint32_t {
  USER_KIND_ACCOUNT = 0,
  USER_KIND_NOBODY = 2,  // the catch-all record "nobody" of "root"
};

// Lookup modes: 0 the account source only (then the other nodes' users are
// not asked), 1 the other nodes' users only, 2 both.
enum UserLookupMode : int {
  USER_LOOKUP_LOCAL = 0,
  USER_LOOKUP_NODES = 1,
  USER_LOOKUP_ALL = 2,
};

// One account. Every text is an own copy (Sys_x_Alloc), freed by
// user_info_free; a text may be null only where noted.
struct UserInfo {
  char *domain;       // as looked up
  char *realname;     // defaults to the user name
  char *username;
  char *password;     // stored form: "{md5}<32 hex>", encoded (password_decode) or ""
  char *login_name;   // copy of the user name
  char *usertype;     // "U"/"S" 0, "G" 1, "L" 2, "D" 3 (user_type_code)
  int64_t max_mailbox_size;  // kilobytes; negative: no limit
  int64_t max_mailbox_msgs;  // negative: no limit
  int64_t used_bytes;        // filled by the quota check
  int64_t used_msgs;
  uint32_t enable;
  uint32_t enable_smtp;
  uint32_t enable_pop3;
  uint32_t enable_imap4;
  uint32_t enable_webaccess;
  uint32_t enable_xmpp;         // module.xml
  uint32_t enable_localdomain;  // account.xml services
  uint32_t kind;                // UserKind
  uint32_t sendmail_freq_count;    // at most count messages ...
  uint32_t sendmail_freq_seconds;  // ... per seconds; 0 when unset
  int64_t expiredtime;             // seconds since 1970 (local time); 0 never
  uint8_t disable_pop3_delete;
  uint8_t enable_rcpt_localdomain;
  uint32_t max_sendmail_size;      // bytes
  uint8_t save_client_sentmail;
  uint8_t disable_relay;
  char node_name[40];              // the serving node, for other nodes' users
  uint32_t on_other_node;
  uint32_t alias_resolved;         // made from / reached through the alias list
  uint32_t alias_type;             // AliasType when alias_resolved
  char *bindnetwork;               // "a.b.c.d" or "a.b.c.d/m.m.m.m"; "" anywhere
  uint8_t has_account_file;        // read from account.xml or the auth centre
};

// What the lookup asks of modules that come later (auth centre, node user
// lists). Unset functions answer "not found" / "refused".
struct UserNodeHit {
  std::string domain;
  std::string user;
  std::string node_name;
};
struct UserDirectoryOps {
  // The auth centre's "getuser" reply (account.xml text; Sys_x_Free), or
  // null when the centre does not know the account.
  char *(*authcenter_get_user)(const char *domain, const char *user);
  // The auth centre's "checkpassword": true when it accepts given.
  bool (*authcenter_check_password)(const char *domain, const char *user, const char *given);
  // The users other nodes announced: true with *out filled when known.
  bool (*node_user_find)(const char *domain, const char *user, UserNodeHit *out);
  // The (user, domain) nodes of domain's users known from other nodes whose
  // names match pattern (wildcards, any case); null when none.
  PairList *(*node_users_list)(const char *domain, const char *pattern);
};
// Installs the table (copied; null clears it).
void user_set_directory_ops(const UserDirectoryOps *ops);
UserDirectoryOps user_directory_ops();

// The lookup of every protocol: the account source, the other nodes'
// users, the virtual domain's real domain, then the alias list. A new
// record (user_info_free) or null when nothing is known (also for names
// failing safe_name_ok).
UserInfo *user_lookup(const char *domain, const char *user, int mode);
// Within the life of a scope on one thread (the delivery of one message),
// user_lookup answers a repeated look-up of the same names in the same mode
// with a copy of the first answer (found or not), so the account files are
// read once for the whole piece of work. Scopes nest; the outermost one
// keeps the answers, which go with it.
class UserLookupScope {
 public:
  UserLookupScope();
  ~UserLookupScope();
  UserLookupScope(const UserLookupScope &) = delete;
  UserLookupScope &operator=(const UserLookupScope &) = delete;

 private:
  bool outermost_;
};
// user_lookup of "user@domain"; null when the address has no "@".
UserInfo *user_lookup_by_address(const char *address, int mode);
// The first half of user_lookup, without the alias list.
UserInfo *user_lookup_by_backend(const char *domain, int mode, const char *user);
// A copy of a record with copies of its texts (user_info_free); null for a
// null record or when memory runs out.
UserInfo *user_info_copy(const UserInfo *user);
// Frees a record and its texts (null-safe).
void user_info_free(UserInfo *user);
// A record for user of domain: realname, username and login_name the user,
// empty password, usertype "U", enable 1, enable_smtp 1, both limits
// 4294967295, alias_resolved 1, no account file. Null when memory runs out.
UserInfo *user_info_new_default(const char *domain, const char *user);
// A new empty record (every text "", limits -1); for the readers.
UserInfo *user_info_new();
// Replaces *field with a copy of text (null gives ""). False when memory
// runs out (the field is left as it was).
bool user_info_set(char **field, const char *text);

// The password check of the logins. Refused: a record without an account
// file, an empty stored password, a missing given password. "{md5}" (any
// case) compares the lower-case hex MD5 of given; with LDAP_SIMPLE or AD the
// auth centre decides; otherwise the decoded stored text must equal given.
// Comparisons take the same time whatever the first difference. Nothing of
// either password is logged.
bool user_check_password(const UserInfo *user, const char *stored, const char *given);
// The CRAM-MD5 check (RFC 2195): digest, 32 hex characters in any case,
// must be the HMAC-MD5 of challenge keyed with the account's clear
// password. Only a reversibly stored password in an account file can
// answer: "{md5}" passwords, empty ones and the auth centre's accounts
// (LDAP_SIMPLE, AD) never match. Constant-time compare; nothing is logged.
bool user_check_cram_md5(const UserInfo *user, const char *challenge, const char *digest);
// The auth centre's "checkpassword" (false while no auth centre is linked).
bool auth_remote_check_password(const UserInfo *user, const char *given);
// True when expiredtime is set and lies before now.
bool user_account_expired(const UserInfo *user);
// True when the account may log in from ip (network order): bindnetwork
// empty, or ip lies in its network; a text that does not parse refuses all.
bool user_bindnetwork_allows(const UserInfo *user, uint32_t ip);
// 0 ordinary ("U", "S"), 1 "G", 2 "L", 3 "D", -1 anything else.
int user_type_code(const UserInfo *user);
// max_mailbox_size, 0 for no record.
int64_t user_max_mailbox_size(const UserInfo *user);

// *out = the home directory "<store root><domain>/<user>" (lower case):
// under the first root where it exists, else under the last root; '/'
// appended with trailing. 0, or ERR_USER_NOT_FOUND (recorded) for names
// failing safe_name_ok or a path too long, ERR_MAIL_ROOT_NOT_FOUND.
[[nodiscard]] int user_home_path(const UserInfo *user, std::string *out, bool trailing);
[[nodiscard]] int user_home_path_by_name(const char *domain, const char *user, std::string *out,
                                         bool trailing);
// True when the home directory exists under one of the store roots.
bool user_home_exists(const char *domain, const char *user);
// The same for "user@domain".
bool user_exists_by_address(const char *address);
// Writes "user@domain" into buffer (size bytes, cut to fit); returns buffer.
char *user_format_address(const UserInfo *user, char *buffer, size_t size);
// The same as new text (Sys_x_Free); null when memory runs out.
char *user_address_dup(const UserInfo *user);
