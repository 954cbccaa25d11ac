// DNS white and block lists (RWL, RBL) and the DNS checks of sender
// screening: is a client IP listed in a zone, is it one of a domain's hosts,
// what is its reverse name.
//
// The questions go through a small table of DNS functions that the program
// fills with the server's resolver at start-up (tests with a fake). A DNS
// failure, or a function left unset, counts as "not listed" / "no match" /
// "no name".
#pragma once

#include <cstddef>
#include <string>

struct DnsblOps {
  // The A addresses of name as text joined by "," (blanks allowed); 0 with
  // a new text (Sys_x_Free), or a negative code.
  int (*lookup_a_text)(const char *name, char **text_out);
  // The MX records of domain as "preference:host" items joined by ","; 0
  // with a new text, or a negative code.
  int (*lookup_mx_text)(const char *domain, char **text_out);
  // A question of type (12 PTR, 16 TXT) to the configured DNS servers; 0
  // with the answer as a new text, or a negative code.
  int (*query)(const char *name, int type, char **text_out);
};
// Copies the table; null clears it.
void dnsbl_set_ops(const DnsblOps *ops);

// "d.c.b.a.<zone>" for the IPv4 client a.b.c.d into out; false for an
// address that is no dotted quad or a name that does not fit.
bool dnsbl_ip_name(const char *ip, const char *zone, char *out, size_t size);
// True when the reversed-octet name of ip in any zone of zones (split at ";"
// and ",", blanks trimmed) has an A record (logged "%s has A record" on the
// SMTP log).
bool dnsbl_ip_listed(const char *ip, const char *zones);
// The score lists' questions: the reversed-octet name of ip (or
// "<name>.<zone>") in zone; mode 1 asks TXT records, any other mode A
// records. Listed when there is an answer and, with a pattern, the pattern
// matches the answer text.
bool dnsbl_query_ip(const char *ip, const char *zone, int mode, const char *pattern);
bool dnsbl_query_name(const char *name, const char *zone, int mode, const char *pattern);
// True when ip is one of the A addresses of domain or of the hosts of its
// MX records (in preference order).
bool dnsbl_ip_in_domain_hosts(const char *ip, const char *domain);
// The PTR answer for "d.c.b.a.in-addr.arpa" of ip into *name; false when
// there is none (or ip is no dotted quad).
bool dnsbl_reverse_name(const char *ip, std::string *name);
