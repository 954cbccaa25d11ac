// Network helpers over the platform sockets: connecting to a host with a
// time-out, listening on the configured addresses, accepting from several
// listening sockets, the local address list, host:port parsing and the
// front ends of the DNS resolver.
//
// Host names are looked up through one hook. Until the DNS resolver installs
// its own (it reads the configured DNS server list), the system's resolver
// (getaddrinfo) answers. None of these functions log.
#pragma once

#include "foundation/sys/sys_x_sock.h"

#include <cstddef>
#include <cstdint>

// Looks up the IPv4 addresses of name and stores them as one new text joined
// by ", " (caller frees with Sys_x_Free). 0, or a negative code recorded.
using NetDnsLookupA = int (*)(const char *name, char **text_out);

// Installs the look-up used by the DNS front ends; null restores the system
// resolver.
void net_set_dns_lookup(NetDnsLookupA lookup);

// The system resolver (getaddrinfo, so the hosts file too): the IPv4
// addresses of name joined by ", " as a new text. 0, or
// ERR_INVALID_SERVER_ADDRESS recorded.
int net_system_lookup_a(const char *name, char **text_out);
// One question of type (class IN) to the system resolver (res_query): the
// raw reply message into buffer (size bytes, at least 12) and its length.
// The caller checks and decodes the reply. ERR_DNS_EMPTY_RESPONSE when the
// resolver says the name or its records do not exist, ERR_BAD_DNS_RESPONSE
// for any other failure.
int net_system_query(const char *name, int type, uint8_t *buffer, int size);

// One listen address: address number (0 for any) and port (below 1: default).
struct NetListenEntry {
  uint32_t address;
  int port;
};

// Maximum number of listening sockets net_accept_any watches.
inline constexpr int NET_ACCEPT_MAX = 64;

// Resolves host, creates a socket of type (SYS_SOCK_STREAM / SYS_SOCK_DGRAM),
// connects within t seconds; stores the socket in *socket_out and copies the
// peer and local addresses when asked. On failure closes the socket and
// returns the thread's last error code.
int net_connect(const char *host, int port, int type, SysSocket *socket_out,
                SysSockAddr *peer_out, SysSockAddr *local_out, int t);
// net_connect from the local address from (numeric; null or empty: any):
// ERR_SOCKET_BIND with from as info when the socket cannot take it.
int net_connect_from(const char *host, int port, int type, const char *from,
                     SysSocket *socket_out, SysSockAddr *peer_out, SysSockAddr *local_out, int t);
// Address number of a dotted quad, else of the first A answer of the DNS
// look-up; ERR_INVALID_SERVER_ADDRESS with the host as info.
int net_resolve_host(const char *host, uint32_t *address_out);
// With count 0 one TCP socket on all addresses at default_port; otherwise one
// per entry. Each listens with backlog. The sockets go into sockets_out (room
// for max(count,1)) and their number into *count_out. On failure the sockets
// made so far are closed, *count_out is 0 and the error is returned.
int net_listen(int count, const NetListenEntry *entries, int default_port, int backlog,
               SysSocket *sockets_out, int *count_out);
// The largest socket value (0 for none).
SysSocket net_max_socket(const SysSocket *sockets, int n);
// Waits up to t for connections on up to NET_ACCEPT_MAX distinct sockets and
// accepts one on each ready socket, appending the new sockets to
// accepted_out (room for n) and their number to *count_out (set to 0 first).
// 0, or the wait's error (ERR_TIMEOUT when nothing came), or, when nothing
// was accepted because an accept failed, that accept's error.
int net_accept_any(const SysSocket *sockets, int n, SysSocket *accepted_out, int *count_out,
                   int t);

// Pacing of a listener whose accepts fail (out of descriptors, say): the
// listening socket stays ready, so retrying at once would spin. Each failed
// round pauses 10 ms, twice as long after every further failure, at most
// 1 s; an accepted connection ends the episode.
struct NetBackoff {
  int delay_ms = 0;
};
// After a failed accept round: sleeps the next pause. True for the first
// failure of an episode.
bool net_backoff_failed(NetBackoff *backoff);
// After an accepted connection: true when it ends an episode of failures.
bool net_backoff_reset(NetBackoff *backoff);
// What a listener does with an accept's result code: ERR_TIMEOUT (nothing
// came) nothing; any other failure pauses (net_backoff_failed) and, once per
// episode, logs "accept failed, pausing" with the error chain on the log of
// module; 0 (accepted) ends an episode with "accepting connections again".
void net_backoff_accept_result(NetBackoff *backoff, int rc, int module);
// Host name of the socket's local address into buffer (SYS_HOST_NAME_SIZE).
int sock_local_host_name(SysSocket socket, char *buffer);
// New null-terminated array of the dotted texts of the local IPv4 addresses;
// null when there are none or the query fails. Free with net_local_addresses_free.
char **net_local_addresses();
void net_local_addresses_free(char **list);
// Splits "host:port" at the first colon; without a colon the whole text is
// the host and the port the default. -1 for null text or a host longer than
// host_size - 1 characters.
int net_parse_host_port(const char *text, char *host_buffer, size_t host_size, int *port_out,
                        int default_port);

// DNS front ends.
// A records of name as one new text joined by ", " in *text_out (caller
// frees); 0 or the look-up's error.
int dns_lookup_a_text(const char *name, char **text_out);
// Address number of the first A record of name; 0xFFFFFFFF when none.
uint32_t dns_resolve_a(const char *name);
// New text: the dotted quad itself, else the whole A answer; null when
// neither gives a result.
char *ip_text_of_host(const char *text);
