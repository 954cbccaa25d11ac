// Where a remote message came from: the reverse-DNS test (is the client
// address plausibly the sender domain's: near its mail servers, named by a
// credible or doubtful reverse domain, or matching the HELO name) and the
// SMTP connect test (does a domain without MX records run an SMTP server on
// its A address).
#pragma once

#include <cstdint>
#include <string>

// The network questions; the program fills them with the server's resolver
// (tests with fakes). Unset entries answer "nothing".
struct SourceAnalysisOps {
  // A addresses of name joined by ", "; 0 with a new text (Sys_x_Free).
  int (*lookup_a_text)(const char *name, char **text_out);
  // MX records of domain as "preference:host" joined by ","; 0 with a new
  // text.
  int (*lookup_mx_text)(const char *domain, char **text_out);
  // A question of type (12 PTR) to the configured DNS servers; 0 with the
  // answer as a new text.
  int (*query)(const char *name, int type, char **text_out);
  // Opens and closes at once a TCP connection to ip:port from bind_ip (null
  // or empty: any) within timeout seconds: 0, or a negative code.
  int (*connect)(const char *ip, int port, const char *bind_ip, int timeout);
};
void source_analysis_set_ops(const SourceAnalysisOps *ops);
// The default connect of the table (a plain TCP connect).
int source_analysis_tcp_connect(const char *ip, int port, const char *bind_ip, int timeout);

// 0 plausible, 1 not plausible, 2 doubtful reverse domain. client_ip is an
// address number in network order.
int reverse_dns_check(const char *domain, uint32_t client_ip, const char *helo);

// 1 when an SMTP connection (port 25) to one of addresses (dotted quads
// joined by ", ") succeeded, else 0. Loopback, private, link-local and
// other non-public addresses are never tried; the answer is kept per domain
// for an hour.
int smtp_connect_test(const char *domain, const char *addresses);
// True when ip (dotted quad) is an address the connect test may target.
bool source_analysis_public_address(const char *ip);
// Forgets the cached connect answers (tests).
void source_analysis_clear_cache();

// The DNS questions of the sender checks, through the same table: true when
// domain has MX records; the A addresses of name (", "-joined, empty when
// none).
bool source_analysis_has_mx(const char *domain);
std::string source_analysis_a_text(const char *name);
