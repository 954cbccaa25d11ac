// One DNS exchange with one server, over UDP (retried, TCP when truncated)
// or TCP.
//
// UDP goes over a connected socket, so the kernel delivers only datagrams
// from the server's address and port; the local port is the kernel's
// ephemeral choice, which Linux randomises per socket. A reply is taken only
// when it matches the query's id and question; anything else is ignored and
// the wait goes on until its time is up.
#include "transport/dns/dns_private.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "transport/dns/dns_msg.h"

#include <cstring>
#include <string>

namespace {

constexpr int kUdpRoom = 1024;

struct SocketOwner {
  SysSocket s;
  ~SocketOwner() { Sys_x_CloseSocket(s); }
};

// Checks the flags of a matching reply; 0 or the code.
int check_flags(const uint8_t *reply, size_t n, bool rd) {
  DnsHeader header;
  (void)dns_read_header(reply, n, &header);
  if (rd && !(header.flags & DNS_FLAG_RA)) return err_fail(ERR_DNS_NO_RECURSION, "RA clear");
  return 0;
}

uint8_t *copy_reply(const uint8_t *bytes, size_t n) {
  uint8_t *out = dns_buf_alloc(n);
  if (out) memcpy(out, bytes, n);
  return out;
}

// Whole seconds left until deadline (ms), at least 1; 0 when passed.
int seconds_left(int64_t deadline) {
  int64_t left = deadline - Sys_x_NowMs();
  if (left <= 0) return 0;
  return int((left + 999) / 1000);
}

}  // namespace

bool dns_reply_matches(const uint8_t *query, int length, const uint8_t *reply, size_t n) {
  DnsHeader asked, got;
  if (!dns_read_header(query, size_t(length), &asked) || !dns_read_header(reply, n, &got))
    return false;
  if (got.id != asked.id || !(got.flags & DNS_FLAG_QR)) return false;
  if (((got.flags >> 11) & 0x0F) != ((asked.flags >> 11) & 0x0F)) return false;
  if (got.qdcount != 1) return false;
  DnsQuestion q1, q2;
  size_t used;
  if (dns_read_question(query, size_t(length), DNS_HEADER_SIZE, &q1, &used) != 0) return false;
  if (dns_read_question(reply, n, DNS_HEADER_SIZE, &q2, &used) != 0) return false;
  return q1.type == q2.type && q1.klass == q2.klass && dns_name_equal(q1.name, q2.name);
}

int dns_query_udp(const SysSockAddr *server, const uint8_t *query, int length, int tries,
                  bool rd, uint8_t **reply_out) {
  *reply_out = nullptr;
  SocketOwner sock{Sys_x_CreateSocket(server->family, SYS_SOCK_DGRAM, 0)};
  if (sock.s == SYS_INVALID_SOCKET) return err_get();
  if (Sys_x_Connect(sock.s, server) != 0) return err_fail(ERR_DNS_NO_UDP_RESPONSE, "connect");
  uint8_t room[kUdpRoom];
  if (tries < 1) tries = 1;
  for (int send = 0; send < tries; ++send) {
    if (Sys_x_Send(sock.s, query, length) != length) return err_fail(ERR_DNS_NO_UDP_RESPONSE, "send");
    int64_t deadline = Sys_x_NowMs() + int64_t(dns_ops().timeout) * 1000;
    for (int wait; (wait = seconds_left(deadline)) > 0;) {
      int got = Sys_x_RecvTimeout(sock.s, room, kUdpRoom, wait);
      if (got == ERR_TIMEOUT) break;
      // An unreachable port comes back as an error on a connected socket:
      // nobody answers there.
      if (got < 0) return err_fail(ERR_DNS_NO_UDP_RESPONSE, "refused");
      if (got < DNS_HEADER_SIZE || !dns_reply_matches(query, length, room, size_t(got)))
        continue;
      if (int rc = check_flags(room, size_t(got), rd)) return rc;
      DnsHeader header;
      (void)dns_read_header(room, size_t(got), &header);
      if (header.flags & DNS_FLAG_TC) return err_fail(ERR_DNS_TRUNCATED, "truncated");
      *reply_out = copy_reply(room, size_t(got));
      return *reply_out ? 0 : err_fail(ERR_MEMORY, "dns reply");
    }
  }
  return err_fail(ERR_DNS_NO_UDP_RESPONSE, "no reply");
}

int dns_query_tcp(const SysSockAddr *server, const uint8_t *query, int length, bool rd,
                  uint8_t **reply_out) {
  *reply_out = nullptr;
  int t = dns_ops().timeout;
  SocketOwner sock{Sys_x_CreateSocket(server->family, SYS_SOCK_STREAM, 0)};
  if (sock.s == SYS_INVALID_SOCKET) return err_get();
  if (int rc = Sys_x_ConnectTimeout(sock.s, server, t)) return rc < 0 ? err_get() : ERR_CONNECT;
  uint8_t framed[2 + DNS_QUERY_SIZE];
  framed[0] = uint8_t(length >> 8);
  framed[1] = uint8_t(length);
  memcpy(framed + 2, query, size_t(length));
  if (Sys_x_SendAll(sock.s, framed, length + 2, t) != length + 2) return err_get();
  uint8_t prefix[2];
  if (Sys_x_RecvFull(sock.s, prefix, 2, t) != 2) return err_fail(ERR_BAD_DNS_RESPONSE, "tcp length");
  size_t n = size_t((prefix[0] << 8) | prefix[1]);
  uint8_t *reply = dns_buf_alloc(n);
  if (!reply) return err_fail(ERR_MEMORY, "dns reply");
  if (n == 0 || Sys_x_RecvFull(sock.s, reply, int(n), t) != int(n)) {
    dns_buf_free(reply);
    return err_fail(ERR_BAD_DNS_RESPONSE, "tcp reply");
  }
  if (!dns_reply_matches(query, length, reply, n)) {
    dns_buf_free(reply);
    return err_fail(ERR_BAD_DNS_RESPONSE, "reply does not match the question");
  }
  if (int rc = check_flags(reply, n, rd)) {
    dns_buf_free(reply);
    return rc;
  }
  *reply_out = reply;
  return 0;
}

int dns_query_udp_then_tcp(const SysSockAddr *server, const uint8_t *query, int length,
                           int tries, bool rd, uint8_t **reply_out) {
  if (tries == 1) return dns_query_tcp(server, query, length, rd, reply_out);
  int rc = dns_query_udp(server, query, length, tries, rd, reply_out);
  if (rc != ERR_DNS_TRUNCATED) return rc;
  return dns_query_tcp(server, query, length, rd, reply_out);
}
