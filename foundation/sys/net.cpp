// Network helpers: connect to a host, listen, accept from several sockets,
// the local address list, host:port parsing and the DNS front ends.
//
// Host name look-ups go through one replaceable hook; the default asks the
// system resolver (getaddrinfo) for IPv4 addresses.
#include "foundation/sys/net.h"

#include "foundation/sys/err.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The pauses of a listener whose accepts fail.
constexpr int kBackoffFirstMs = 10;
constexpr int kBackoffMaxMs = 1000;

// Copies the characters without a terminator; the last byte must already be zero in the block from
// Sys_x_Alloc.
char *copy_text(const std::string &text) {
  auto *p = static_cast<char *>(Sys_x_Alloc(text.size() + 1));
  if (p) memcpy(p, text.data(), text.size());
  return p;
}

}  // namespace

int net_system_lookup_a(const char *name, char **text_out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo may list one address several times, once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found)
    return err_fail(ERR_INVALID_SERVER_ADDRESS, name);
  std::string text;
  char buffer[SYS_ADDR_TEXT_SIZE];
  for (addrinfo *a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET) continue;
    // The number stays in network byte order, as the resolver stores it.
    uint32_t number = reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
    Sys_x_IpToText(number, buffer);
    // One entry per address ("1.2.3.4" is no duplicate of "11.2.3.45").
    if ((", " + text + ", ").find(", " + std::string(buffer) + ", ") != std::string::npos)
      continue;
    if (!text.empty()) text += ", ";
    text += buffer;
  }
  freeaddrinfo(found);
  if (text.empty()) return err_fail(ERR_INVALID_SERVER_ADDRESS, name);
  *text_out = copy_text(text);
  if (!*text_out) return err_fail(ERR_MEMORY, name);
  return 0;
}

int net_system_query(const char *name, int type, uint8_t *buffer, int size) {
  if (!name || !buffer || size < HFIXEDSZ) return err_fail(ERR_BAD_DNS_RESPONSE, name);
  // res_query keeps its resolver state per thread.
  int n = res_query(name, ns_c_in, type, buffer, size);
  // res_query returns the full length of the reply, which can exceed the buffer. A 700-byte reply
  // to a 512-byte buffer gives 512, so the caller never reads past its end.
  if (n >= 0) return n < size ? n : size;
  // Only these two codes mean that the name or its records don't exist; others, such as TRY_AGAIN,
  // are reported as a bad response.
  if (h_errno == HOST_NOT_FOUND || h_errno == NO_DATA)
    return err_fail(ERR_DNS_EMPTY_RESPONSE, name);
  return err_fail(ERR_BAD_DNS_RESPONSE, name);
}

namespace {

// Atomic, so that the hook can be replaced while other threads look names up; a look-up that has
// already loaded the old function finishes with it.
std::atomic<NetDnsLookupA> g_dns_lookup{net_system_lookup_a};

void close_all(SysSocket *sockets, int n) {
  for (int i = 0; i < n; ++i) {
    Sys_x_CloseSocket(sockets[i]);
    sockets[i] = SYS_INVALID_SOCKET;
  }
}

}  // namespace

void net_set_dns_lookup(NetDnsLookupA lookup) {
  g_dns_lookup.store(lookup ? lookup : net_system_lookup_a);
}

// Clears *text_out before calling the hook, so a hook that fails without touching it leaves null
// there.
int dns_lookup_a_text(const char *name, char **text_out) {
  if (!name || !text_out) return err_fail(ERR_INVALID_SERVER_ADDRESS);
  *text_out = nullptr;
  return g_dns_lookup.load()(name, text_out);
}

uint32_t dns_resolve_a(const char *name) {
  char *text = nullptr;
  if (dns_lookup_a_text(name, &text) != 0 || !text) return 0xFFFFFFFFu;
  std::string first(text);
  Sys_x_Free(text);
  size_t comma = first.find(',');
  if (comma != std::string::npos) first.resize(comma);
  return Sys_x_InetAddr(first.c_str());
}

// In both cases the caller gets a text of its own to free with Sys_x_Free. For a host name it may
// hold several addresses joined by ", ".
char *ip_text_of_host(const char *text) {
  if (!text) return nullptr;
  if (ip_is_dotted_quad(text)) return copy_text(text);
  char *answer = nullptr;
  if (dns_lookup_a_text(text, &answer) != 0) return nullptr;
  return answer;
}

int net_resolve_host(const char *host, uint32_t *address_out) {
  if (!host || !address_out)
    return err_fail(ERR_INVALID_SERVER_ADDRESS, host);
  // Numeric text is tried first, so an address costs no DNS query. 0xFFFFFFFF stands for "no
  // address" in both steps, and *address_out is written only on success.
  uint32_t number = Sys_x_InetAddr(host);
  if (number == 0xFFFFFFFFu) number = dns_resolve_a(host);
  if (number == 0xFFFFFFFFu)
    return err_fail(ERR_INVALID_SERVER_ADDRESS, host);
  *address_out = number;
  return 0;
}

int net_connect(const char *host, int port, int type, SysSocket *socket_out,
                SysSockAddr *peer_out, SysSockAddr *local_out, int t) {
  return net_connect_from(host, port, type, nullptr, socket_out, peer_out, local_out, t);
}

int net_connect_from(const char *host, int port, int type, const char *from,
                     SysSocket *socket_out, SysSockAddr *peer_out, SysSockAddr *local_out,
                     int t) {
  // Set before anything can fail, so each error return leaves an invalid socket here instead of an
  // old value.
  if (socket_out) *socket_out = SYS_INVALID_SOCKET;
  SysSockAddr peer;
  // A numeric IPv6 text connects directly; everything else is IPv4.
  if (!host || Sys_x_MakeSockAddrText(&peer, host, port) != 0 || peer.family != SYS_AF_INET6) {
    uint32_t number = 0;
    if (net_resolve_host(host, &number) != 0) return err_get();
    Sys_x_MakeSockAddr(&peer, SYS_AF_INET, number, htons(uint16_t(port)));
  }
  SysSocket s = Sys_x_CreateSocket(peer.family, type, 0);
  if (s == SYS_INVALID_SOCKET) return err_get();
  if (from && *from) {
    SysSockAddr own;
    // The socket was created for the peer's family, so a `from` of the other family can't be
    // bound. Port 0 leaves the choice of local port to the system.
    if (Sys_x_MakeSockAddrText(&own, from, 0) != 0 || own.family != peer.family ||
        Sys_x_Bind(s, &own) != 0) {
      Sys_x_CloseSocket(s);
      return err_fail(ERR_SOCKET_BIND, from);
    }
  }
  SysSockAddr local;
  if (Sys_x_ConnectTimeout(s, &peer, t) != 0 || Sys_x_GetLocalAddr(s, &local) != 0) {
    // Saved before the socket is closed. If no error was recorded, ERR_CONNECT is returned, so a
    // failure never looks like 0.
    int rc = err_get();
    Sys_x_CloseSocket(s);
    return rc ? rc : ERR_CONNECT;
  }
  if (peer_out) *peer_out = peer;
  if (local_out) *local_out = local;
  if (socket_out) *socket_out = s;
  return 0;
}

int net_listen(int count, const NetListenEntry *entries, int default_port, int backlog,
               SysSocket *sockets_out, int *count_out) {
  *count_out = 0;
  // With count 0 the loop runs once and doesn't read `entries`, which may then be null.
  int wanted = count > 0 ? count : 1;
  for (int i = 0; i < wanted; ++i) {
    uint32_t address = count > 0 ? entries[i].address : 0;
    // An entry with port 0 and a default_port of 2525 listens on 2525.
    int port = count > 0 && entries[i].port >= 1 ? entries[i].port : default_port;
    SysSocket s = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    if (s == SYS_INVALID_SOCKET) {
      int rc = err_get();
      close_all(sockets_out, *count_out);
      *count_out = 0;
      return rc;
    }
    SysSockAddr bind_address;
    Sys_x_MakeSockAddr(&bind_address, SYS_AF_INET, address, htons(uint16_t(port)));
    int rc = Sys_x_Bind(s, &bind_address);
    if (rc == 0 && Sys_x_Listen(s, backlog) != 0) {
      // A failed listen is reported under the bind error code, with "listen" as info to tell the
      // two apart.
      err_set(ERR_SOCKET_BIND, "listen");
      rc = ERR_SOCKET_BIND;
    }
    if (rc != 0) {
      // This socket is not yet in sockets_out, so close_all would miss it. *count_out is the
      // number stored so far and must be read before it is reset.
      Sys_x_CloseSocket(s);
      close_all(sockets_out, *count_out);
      *count_out = 0;
      return rc;
    }
    sockets_out[(*count_out)++] = s;
  }
  return 0;
}

SysSocket net_max_socket(const SysSocket *sockets, int n) {
  SysSocket highest = 0;
  for (int i = 0; i < n; ++i)
    if (sockets[i] > highest) highest = sockets[i];
  return highest;
}

int net_accept_any(const SysSocket *sockets, int n, SysSocket *accepted_out, int *count_out,
                   int t) {
  *count_out = 0;
  SysPollItem items[NET_ACCEPT_MAX];
  int used = 0;
  for (int i = 0; i < n && used < NET_ACCEPT_MAX; ++i) {
    if (sockets[i] == SYS_INVALID_SOCKET) continue;
    bool seen = false;
    // A socket listed twice is watched once; otherwise both items would be ready for a single
    // connection and the second accept would have to wait.
    for (int j = 0; j < used; ++j) seen = seen || items[j].socket == sockets[i];
    if (!seen) items[used++] = SysPollItem{sockets[i], SYS_POLL_IN, 0};
  }
  int rc = Sys_x_SelectTimeout(items, used, t);
  if (rc < 0) return rc;
  // Keeps the last real accept error. It is returned only if no socket was accepted, since the
  // caller must otherwise handle the new connections first. An accept that merely timed out is not
  // counted as a failure.
  int failure = 0;
  for (int i = 0; i < used; ++i) {
    if (!(items[i].ready & SYS_POLL_IN)) continue;
    SysSocket s = Sys_x_AcceptTimeout(items[i].socket, nullptr, t);
    if (s != SYS_INVALID_SOCKET)
      accepted_out[(*count_out)++] = s;
    else if (err_get() != ERR_TIMEOUT)
      failure = err_get();
  }
  // A ready socket whose accept failed stays ready: the caller must know, or
  // it would wait again at once and spin.
  return *count_out == 0 ? failure : 0;
}

bool net_backoff_failed(NetBackoff *backoff) {
  bool first = backoff->delay_ms == 0;
  // The pauses run 10, 20, 40, 80, 160, 320, 640 and then 1000 ms, as 1280 is cut to the maximum.
  // delay_ms 0 means that no episode is running, which is how the first failure is recognised.
  backoff->delay_ms = first ? kBackoffFirstMs : std::min(backoff->delay_ms * 2, kBackoffMaxMs);
  Sys_x_SleepMs(backoff->delay_ms);
  return first;
}

bool net_backoff_reset(NetBackoff *backoff) {
  bool ended = backoff->delay_ms != 0;
  backoff->delay_ms = 0;
  return ended;
}

void net_backoff_accept_result(NetBackoff *backoff, int rc, int module) {
  if (rc == 0) {
    if (net_backoff_reset(backoff))
      log_module(module, 0, LOG_MESSAGE, 0, "accepting connections again");
    return;
  }
  if (rc == ERR_TIMEOUT) return;
  // Fetched before the pause so that the text describes the failed accept. The pause comes before
  // the log line, because net_backoff_failed sleeps before it returns.
  char *why = err_chain_string();
  if (net_backoff_failed(backoff))
    log_module(module, 0, LOG_ERROR, 0, "accept failed, pausing: %s", why ? why : "");
  Sys_x_Free(why);
}

int sock_local_host_name(SysSocket socket, char *buffer) {
  SysSockAddr local;
  int rc = Sys_x_GetLocalAddr(socket, &local);
  if (rc != 0) return rc;
  return Sys_x_ReverseLookup(&local, buffer);
}

char **net_local_addresses() {
  ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) return nullptr;
  std::vector<std::string> texts;
  char buffer[SYS_ADDR_TEXT_SIZE];
  for (ifaddrs *i = list; i; i = i->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is tested before the
    // family is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    Sys_x_IpToText(reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr, buffer);
    bool seen = false;
    for (const std::string &t : texts) seen = seen || t == buffer;
    if (!seen) texts.emplace_back(buffer);
  }
  freeifaddrs(list);
  if (texts.empty()) return nullptr;
  // The extra slot holds the null that ends the list. It is never written here, so it too relies
  // on zero-filled memory from Sys_x_Alloc.
  auto **out = static_cast<char **>(Sys_x_Alloc((texts.size() + 1) * sizeof(char *)));
  if (!out) return nullptr;
  for (size_t i = 0; i < texts.size(); ++i) {
    out[i] = copy_text(texts[i]);
    if (!out[i]) {
      // out[i] is null at this point, so the free loop stops there and releases just the texts
      // before it and the array.
      net_local_addresses_free(out);
      return nullptr;
    }
  }
  return out;
}

void net_local_addresses_free(char **list) {
  if (!list) return;
  for (char **p = list; *p; ++p) Sys_x_Free(*p);
  Sys_x_Free(list);
}

// "mail:2525" gives host "mail" and port 2525, and needs a host_size of at least 5 for the ending
// zero. When -1 is returned, neither output has been written.
int net_parse_host_port(const char *text, char *host_buffer, size_t host_size, int *port_out,
                        int default_port) {
  if (!text || !host_buffer || host_size == 0) return -1;
  const char *colon = strchr(text, ':');
  size_t host_length = colon ? size_t(colon - text) : strlen(text);
  if (host_length >= host_size) return -1;
  memcpy(host_buffer, text, host_length);
  host_buffer[host_length] = 0;
  int port = default_port;
  if (colon) {
    unsigned value = 0;
    str_parse_uint(colon + 1, &value);
    // A number above 65535 gives port 0, not default_port: "mail:70000" ends with 0.
    port = int(value > 65535 ? 0 : value);
  }
  if (port_out) *port_out = port;
  return 0;
}
