// What the resolver's own files share: the settings seam, server addresses,
// one exchange with a server and the decoding of a reply into the text forms.
#pragma once

#include "foundation/sys/sys_x_sock.h"
#include "transport/dns/dns.h"

#include <cstdint>
#include <string>

// The ops in force, defaults filled in.
const DnsOps &dns_ops();
int64_t dns_now();

// "a.b.c.d" or "a.b.c.d:port" (port 1..65535; without one the ops' port).
// 0, or ERR_INVALID_SERVER_ADDRESS.
int dns_server_parse(const char *text, SysSockAddr *address_out);
// Splits a server list into address texts ("a.b.c.d" or "a.b.c.d:port"):
// ";", ":", "," and blanks separate; a number after an address is its port.
// Tokens that are neither are skipped.
int dns_server_list(const char *list, std::string *servers, int room);

// One exchange. The reply (dns_buf) must match the query: id, QR, opcode and
// the question entry; other datagrams are ignored. With rd set, a reply
// without RA is ERR_DNS_NO_RECURSION.
// UDP: up to tries sends, each waiting the ops' time-out; ERR_DNS_TRUNCATED
// for a reply with TC; ERR_DNS_NO_UDP_RESPONSE when none came.
int dns_query_udp(const SysSockAddr *server, const uint8_t *query, int length, int tries,
                  bool rd, uint8_t **reply_out);
// TCP: the 2-byte length, the query, the reply the same way.
int dns_query_tcp(const SysSockAddr *server, const uint8_t *query, int length, bool rd,
                  uint8_t **reply_out);
// UDP, then TCP on truncation; tries 1 goes over TCP at once.
int dns_query_udp_then_tcp(const SysSockAddr *server, const uint8_t *query, int length,
                           int tries, bool rd, uint8_t **reply_out);
// True when reply answers query (id, QR, opcode, one matching question).
bool dns_reply_matches(const uint8_t *query, int length, const uint8_t *reply, size_t n);

// A decoded reply.
struct DnsAnswer {
  std::string text;    // the text form of the records used
  uint32_t ttl = 0;    // smallest TTL of the records used, capped
  int count = 0;       // records used
  std::string cname;   // end of the CNAME chain when it holds no record of the type
  bool authoritative = false;
  // Referral (iteration): the zone and its servers, with the glue
  // addresses inside the zone ("name address" pairs).
  std::string referral_zone;
  std::string referral_ns;    // names, one per line
  std::string referral_glue;  // "name address" lines
};
// Decodes a reply to (name, type). 0 with records; ERR_DNS_EMPTY_RESPONSE
// for NXDOMAIN or no records (answer->cname set when a CNAME chain led out
// of the reply); ERR_BAD_DNS_RESPONSE for another RCODE or a broken chain;
// ERR_DNS_NAME_RECORD for a malformed message.
int dns_decode(const uint8_t *reply, size_t n, const char *name, int type, DnsAnswer *answer);

// CNAME hops one look-up follows.
inline constexpr int DNS_MAX_CNAME = 8;
