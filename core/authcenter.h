// The auth-centre client: with USER_AUTH_TYPE AUTHCENTER the accounts,
// groups and served domains come from an outside account server at
// AUTHCENTER_HOST:AUTHCENTER_PORT, asked over one TCP connection per request
// in an HTTP-like exchange:
//
//   AC http://<host>:<port>/ HTTP/1.1\r\nContent-Length: <n>\r\n\r\n<body>
//
// The body is "name:value" lines, each ending in CRLF, beginning with the
// method and this server's login (AUTHCENTER_USER, AUTHCENTER_PASSWORD).
// The reply is a status line holding "HTTP/1.1" and "200", header lines, an
// empty line, then body lines up to a lone "." (a leading "." of a line is
// dropped); the body's first line is the decimal result code (0 success),
// the rest the document asked for.
//
// No value that holds CR or LF is sent (it could add lines to the request);
// request bodies, which carry passwords, are never logged.
#pragma once

#include <string>

struct DomainTable;
struct GroupRecord;

// Sends body and reads the reply: the result code (0 success) with the
// document after the code line in *out (when given), or -1 when the
// exchange failed (logged on the system log).
int authcenter_call(const std::string &body, std::string *out);

// The request bodies, or "" when a value holds CR or LF.
std::string authcenter_body(const char *method,
                            std::initializer_list<std::pair<const char *, const char *>> fields);

// The account.xml text the centre holds for user of domain (Sys_x_Free), or
// null. A failed exchange is tried again up to 3 more times, except for a
// user without a home directory under any mail-store root.
char *authcenter_get_user(const char *domain, const char *user);
// True when the centre accepts given as the password of user of domain.
bool authcenter_check_password(const char *domain, const char *user, const char *given);
// The group's record from the centre's group.xml text, or null.
GroupRecord *authcenter_get_group(const char *group, const char *domain);
// Loads the centre's full domain list into table (refresh: the domains
// changed since the table's modify time, replacing the table). True when a
// reply was loaded; a reply that is not a domain list leaves the table.
bool authcenter_get_domains(DomainTable *table);
bool authcenter_refresh_domains(DomainTable *table);
