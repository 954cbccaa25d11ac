// The server's own DNS client: A, NS, PTR, MX and TXT questions to the
// configured servers (SMTP_SMART_DNS_HOST, recursion desired) or, when none
// are configured, by iteration from the root servers listed in
// "<root>dnscache/dnsroots". A and MX answers pass through the on-disk cache
// (dns_cache.h).
//
// Answers come back as text in fixed forms that the callers parse:
//   A    "%d.%d.%d.%d" items joined with ","
//   MX   "%d:%s" items (preference, exchange name with its final dot) joined
//        with ",", in answer order
//   TXT  the first character-string of each record, one after another
//   PTR  the name of each record, one after another
//   NS   one name server per line ("%s\n")
//
// Every name passes dns_name_valid before a query is built or a cache path
// made. Replies are trusted only when they match the question: the id (drawn
// from the kernel's random source), the QR bit, the opcode and the question
// entry; only records of the asked type and class are read, and only those
// owned by the asked name or the CNAME chain from it. TTLs are capped at one
// day.
//
// Results: 0; ERR_DNS_EMPTY_RESPONSE when a server says the name has no such
// records (NXDOMAIN or an empty answer: final, no other server is asked);
// ERR_BAD_DNS_RESPONSE, ERR_DNS_NO_UDP_RESPONSE, ERR_TIMEOUT ... when no
// usable answer came (temporary: a SERVFAIL or REFUSED reply is one of these,
// and the next server is asked).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr int DNS_TYPE_A = 1;
inline constexpr int DNS_TYPE_NS = 2;
inline constexpr int DNS_TYPE_CNAME = 5;
inline constexpr int DNS_TYPE_SOA = 6;
inline constexpr int DNS_TYPE_PTR = 12;
inline constexpr int DNS_TYPE_MX = 15;
inline constexpr int DNS_TYPE_TXT = 16;

inline constexpr int DNS_PORT = 53;
// Seconds of every wait of an exchange.
inline constexpr int DNS_TIMEOUT = 5;
// Longest TTL kept from an answer (one day).
inline constexpr uint32_t DNS_TTL_MAX = 86400;

// What tests replace. Zero fields keep the defaults.
struct DnsOps {
  int64_t (*now)();  // seconds since 1970 (cache freshness); null: the system clock
  int port;          // port of servers named without one; 0: DNS_PORT
  int timeout;       // seconds of each wait; 0: DNS_TIMEOUT
  // The operating system's resolver (PRIORITY_OS_DNS): the A addresses of a
  // name joined by ", ", and one raw question; null: net_system_lookup_a and
  // net_system_query.
  int (*os_lookup_a)(const char *name, char **text_out);
  int (*os_query)(const char *name, int type, uint8_t *buffer, int size);
};
// Copies the table; null restores the defaults.
void dns_set_ops(const DnsOps *ops);

// True for a host name the resolver will ask about: 1 to 253 characters (a
// final dot not counted), labels of 1 to 63 letters, digits, "-" and "_".
bool dns_name_valid(const char *name);

// Type 1 (A) or 15 (MX): with PRIORITY_OS_DNS the operating system's
// resolver first (dns_os_lookup; its answers are not cached here, the system
// keeps its own); when it gives no records, or without the setting, the
// cache, then the servers of list (see dns_query_servers), or iteration when
// list is null or empty. A fresh answer
// goes into the cache with its TTL. 0 with a new text (Sys_x_Free) in
// *text_out; ERR_DNS_EMPTY_RESPONSE; ERR_BAD_DNS_RESPONSE when no server
// answered; the iteration's error; ERR_DNS_NAME_RECORD for a name that fails
// dns_name_valid.
[[nodiscard]] int dns_lookup(const char *name, char **text_out, const char *list, int type);

// The operating system's resolver alone: type 1 through getaddrinfo (the
// hosts file included), any other type as MX through res_query, the reply
// checked against the question and decoded like one of ours. 0 with a new
// text in the resolver's form; ERR_DNS_EMPTY_RESPONSE, ERR_BAD_DNS_RESPONSE,
// ERR_INVALID_SERVER_ADDRESS (no address) or ERR_DNS_NAME_RECORD.
[[nodiscard]] int dns_os_lookup(const char *name, int type, char **text_out);

// The servers of list in turn, without the cache. The list holds dotted IPv4
// addresses separated by ";", ":", "," or blanks; an address may be followed
// by ":port" (a number after an address is its port). 0 at the first answer;
// ERR_DNS_EMPTY_RESPONSE from a server stops the walk; otherwise the error of
// the last server asked (ERR_BAD_DNS_RESPONSE for a list without a usable
// address). *ttl_out: the smallest TTL of the records used.
[[nodiscard]] int dns_query_servers(const char *list, const char *name, int tries,
                                    char **text_out, uint32_t *ttl_out, int type);
// One server ("a.b.c.d" or "a.b.c.d:port"), recursion desired. type 1, 2, 12
// and 16 as they are, anything else is 15. tries: UDP sends (1 asks over TCP
// at once); a truncated UDP reply is asked again over TCP.
[[nodiscard]] int dns_query_server(const char *server, const char *name, int tries,
                                   char **text_out, uint32_t *ttl_out, int type);

// Iteration from the root list: referrals are followed (glue only inside the
// referred zone, each step closer to the name), CNAMEs restart the walk, all
// bounded. ERR_DNS_EMPTY_RESPONSE when an authoritative server says there is
// nothing; ERR_NO_MX_FOR_DOMAIN when no server gave an answer; ERR_FILE_OPEN
// when the roots file cannot be read.
[[nodiscard]] int dns_resolve_iterative(const char *name, char **text_out, uint32_t *ttl_out,
                                        int type);
// "<root>dnscache/dnsroots" into buffer; ERR_FILE_CREATE when it does not fit.
int dns_roots_path(char *buffer, size_t size);

// The look-up the foundation's DNS front ends use (net_set_dns_lookup): the A
// records of name through dns_lookup with SMTP_SMART_DNS_HOST, joined with
// ", ". A dotted quad answers itself.
int dns_lookup_a_text_hook(const char *name, char **text_out);
// MX text of domain through dns_lookup with the given server list (the shape
// the SMTP client's MX look-up asks for).
int dns_lookup_mx_text(const char *domain, const char *list, char **text_out);
// A question of any type to the SMTP_SMART_DNS_HOST servers, without the
// cache (the PTR and TXT questions of the DNS lists): dns_query_servers with
// 2 tries.
int dns_query_configured(const char *name, int type, char **text_out);
