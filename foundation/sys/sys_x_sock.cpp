// Platform sockets over POSIX: descriptors are close-on-exec, waits use poll
// on CLOCK_MONOTONIC-based time-outs of whole seconds, and every receive and
// send passes MSG_DONTWAIT so that a socket in blocking mode never blocks
// past its time-out. Sends also pass MSG_NOSIGNAL.
#include "foundation/sys/sys_x_sock.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

// These constants reach the OS without conversion: family and type go straight into socket(), and
// Sys_x_SelectTimeout copies event bits into pollfd and back. A platform with different values
// must fail to build here rather than misread them.
static_assert(SYS_AF_INET == AF_INET && SYS_AF_INET6 == AF_INET6);
static_assert(SYS_SOCK_STREAM == SOCK_STREAM && SYS_SOCK_DGRAM == SOCK_DGRAM);
static_assert(SYS_POLL_IN == POLLIN && SYS_POLL_OUT == POLLOUT && SYS_POLL_ERR == POLLERR &&
              SYS_POLL_HUP == POLLHUP);

namespace {

// Pause after poll reported data but the receive found none, as when another reader took it first.
// Without it the receive loops could spin.
constexpr int WOULD_BLOCK_PAUSE_MS = 200;

bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Returns the length that bind, connect and sendto need for the chosen family. Every family other
// than AF_INET6 is written as IPv4. Port and address are copied as they are, so SysSockAddr must
// already hold them in network byte order.
socklen_t to_os(const SysSockAddr *in, sockaddr_storage *out) {
  memset(out, 0, sizeof *out);
  if (in->family == AF_INET6) {
    auto *a = reinterpret_cast<sockaddr_in6 *>(out);
    a->sin6_family = AF_INET6;
    a->sin6_port = in->port;
    memcpy(&a->sin6_addr, in->addr6, 16);
    a->sin6_scope_id = in->scope_id;
    return sizeof(sockaddr_in6);
  }
  auto *a = reinterpret_cast<sockaddr_in *>(out);
  a->sin_family = AF_INET;
  a->sin_port = in->port;
  a->sin_addr.s_addr = in->addr;
  return sizeof(sockaddr_in);
}

void from_os(const sockaddr_storage *in, SysSockAddr *out) {
  memset(out, 0, sizeof *out);
  if (in->ss_family == AF_INET6) {
    auto *a = reinterpret_cast<const sockaddr_in6 *>(in);
    out->family = AF_INET6;
    out->port = a->sin6_port;
    memcpy(out->addr6, &a->sin6_addr, 16);
    out->scope_id = a->sin6_scope_id;
    return;
  }
  auto *a = reinterpret_cast<const sockaddr_in *>(in);
  out->family = AF_INET;
  out->port = a->sin_port;
  out->addr = a->sin_addr.s_addr;
}

// Seconds to poll's milliseconds. A negative t becomes 0, a single check, because poll would take
// a negative value as "wait for ever". The cap keeps the product inside an int: 3000000 s would
// need 3000000000 ms, so it becomes 2000000000.
int ms_of(int t) { return t < 0 ? 0 : (t > 2000000 ? 2000000000 : t * 1000); }

// Polls one socket for events up to t seconds: >0 ready, 0 timed out, -1 error.
int wait_one(SysSocket socket, short events, int t) {
  pollfd p{socket, events, 0};
  int rc;
  // A signal restarts the wait with the full time-out. A result above 0 can also mean an error or
  // hang-up, so callers learn the real state from their next socket call.
  do {
    rc = poll(&p, 1, ms_of(t));
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int recorded(int code, const char *info) {
  err_set(code, info);
  return code;
}

}  // namespace

// SOCK_CLOEXEC is set in the same call, leaving no moment in which a fork and exec in another
// thread could inherit the descriptor. A socket whose options cannot be set is closed, so the
// caller gets either a ready socket or SYS_INVALID_SOCKET.
SysSocket Sys_x_CreateSocket(int family, int type, int protocol) {
  int s = socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) {
    err_set(ERR_SOCKET_CREATE);
    return SYS_INVALID_SOCKET;
  }
  if (Sys_x_SetDefaultSocketOptions(s) != 0) {
    close(s);
    return SYS_INVALID_SOCKET;
  }
  return s;
}

// Used for created and accepted sockets alike. Only a failure of SO_REUSEADDR counts; the other
// options are best effort and their results are ignored.
int Sys_x_SetDefaultSocketOptions(SysSocket socket) {
  int on = 1;
  if (setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return recorded(ERR_SETSOCKOPT, nullptr);
  // With lingering off, close returns at once and the kernel goes on delivering data still queued.
  linger off{0, 0};
  setsockopt(socket, SOL_SOCKET, SO_LINGER, &off, sizeof off);
  setsockopt(socket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  // Line protocols write a reply as several small writes (a message, then
  // the final "."); without this Nagle's algorithm holds the last one until
  // the peer's delayed ACK, about 40 ms per reply. Fails harmlessly on
  // sockets that are not TCP.
  setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return 0;
}

int Sys_x_SetNonBlocking(SysSocket socket, int flag) {
  int flags = fcntl(socket, F_GETFL);
  if (flags < 0) return recorded(ERR_NETWORK, nullptr);
  // Changes the one bit in the flags just read, so that other status flags on the descriptor
  // survive.
  flags = flag ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (fcntl(socket, F_SETFL, flags) != 0) return recorded(ERR_NETWORK, nullptr);
  return 0;
}

int Sys_x_SetBlocking(SysSocket socket, int flag) { return Sys_x_SetNonBlocking(socket, !flag); }

int Sys_x_Bind(SysSocket socket, const SysSockAddr *address) {
  sockaddr_storage os;
  socklen_t n = to_os(address, &os);
  if (bind(socket, reinterpret_cast<sockaddr *>(&os), n) != 0)
    return recorded(ERR_SOCKET_BIND, nullptr);
  return 0;
}

// Failure gives a plain -1 with no recorded code, unlike Sys_x_Bind.
int Sys_x_Listen(SysSocket socket, int backlog) {
  if (listen(socket, backlog) != 0) return -1;
  // Accepting waits in poll; the accept itself must never block.
  int flags = fcntl(socket, F_GETFL);
  if (flags >= 0) fcntl(socket, F_SETFL, flags | O_NONBLOCK);
  return 0;
}

// Records no error code. On a non-blocking socket -1 may only mean that the attempt is still under
// way; Sys_x_ConnectTimeout handles that case.
int Sys_x_Connect(SysSocket socket, const SysSockAddr *address) {
  sockaddr_storage os;
  socklen_t n = to_os(address, &os);
  return connect(socket, reinterpret_cast<sockaddr *>(&os), n) == 0 ? 0 : -1;
}

void Sys_x_CloseSocket(SysSocket socket) {
  if (socket != SYS_INVALID_SOCKET) close(socket);
}

// Both ends are non-blocking. pair_out is written only on success.
int Sys_x_SocketPair(SysSocket pair_out[2]) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
    return err_fail(ERR_SOCKET_CREATE, "socketpair");
  }
  pair_out[0] = fds[0];
  pair_out[1] = fds[1];
  return 0;
}

// Ends both directions but keeps the descriptor, so its number cannot be reused while another
// thread still holds it. Sys_x_CloseSocket is still needed afterwards.
void Sys_x_ShutdownSocket(SysSocket socket) {
  if (socket != SYS_INVALID_SOCKET) (void)shutdown(socket, SHUT_RDWR);
}

// Port and address must come in network byte order, whereas Sys_x_MakeSockAddrText takes a
// host-order port. For AF_INET6 the address stays all zero, the "any" address, since to_os does
// not read addr for that family.
void Sys_x_MakeSockAddr(SysSockAddr *address_out, int family, uint32_t address_number,
                        uint16_t port) {
  memset(address_out, 0, sizeof *address_out);
  address_out->family = uint16_t(family);
  address_out->port = port;
  address_out->addr = address_number;
}

// Accepts numeric addresses only, IPv4 tried before IPv6, and never asks a resolver. On failure or
// null text the output is left zeroed.
int Sys_x_MakeSockAddrText(SysSockAddr *address_out, const char *text, int port) {
  memset(address_out, 0, sizeof *address_out);
  if (text) {
    in_addr a4;
    in6_addr a6;
    if (inet_pton(AF_INET, text, &a4) == 1) {
      address_out->family = AF_INET;
      address_out->addr = a4.s_addr;
      address_out->port = htons(uint16_t(port));
      return 0;
    }
    if (inet_pton(AF_INET6, text, &a6) == 1) {
      address_out->family = AF_INET6;
      memcpy(address_out->addr6, &a6, 16);
      address_out->port = htons(uint16_t(port));
      return 0;
    }
  }
  return recorded(ERR_INVALID_SERVER_ADDRESS, text);
}

int Sys_x_SockAddrPort(const SysSockAddr *address) { return ntohs(address->port); }

int Sys_x_GetPeerAddr(SysSocket socket, SysSockAddr *address_out) {
  sockaddr_storage os{};
  socklen_t n = sizeof os;
  if (getpeername(socket, reinterpret_cast<sockaddr *>(&os), &n) != 0)
    return recorded(ERR_PEER_ADDRESS, nullptr);
  from_os(&os, address_out);
  return 0;
}

int Sys_x_GetLocalAddr(SysSocket socket, SysSockAddr *address_out) {
  sockaddr_storage os{};
  socklen_t n = sizeof os;
  if (getsockname(socket, reinterpret_cast<sockaddr *>(&os), &n) != 0)
    return recorded(ERR_SOCK_ADDRESS, nullptr);
  from_os(&os, address_out);
  return 0;
}

char *Sys_x_IpToText(uint32_t address_number, char *buffer) {
  const auto *b = reinterpret_cast<const unsigned char *>(&address_number);
  snprintf(buffer, SYS_ADDR_TEXT_SIZE, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return buffer;
}

char *Sys_x_SockAddrToText(const SysSockAddr *address, char *buffer) {
  if (address->family == AF_INET6) {
    if (!inet_ntop(AF_INET6, address->addr6, buffer, SYS_ADDR_TEXT_SIZE)) buffer[0] = 0;
    return buffer;
  }
  return Sys_x_IpToText(address->addr, buffer);
}

uint32_t Sys_x_InetAddr(const char *text) {
  if (!text) return 0xFFFFFFFFu;
  in_addr a;
  if (inet_pton(AF_INET, text, &a) != 1) return 0xFFFFFFFFu;
  return a.s_addr;
}

int Sys_x_ReverseLookup(const SysSockAddr *address, char *buffer) {
  sockaddr_storage os;
  socklen_t n = to_os(address, &os);
  // NI_NAMEREQD makes an address without a name fail; otherwise the numeric text would come back
  // as if it were a host name.
  if (getnameinfo(reinterpret_cast<sockaddr *>(&os), n, buffer, SYS_HOST_NAME_SIZE, nullptr, 0,
                  NI_NAMEREQD) != 0) {
    char text[SYS_ADDR_TEXT_SIZE];
    buffer[0] = 0;
    return recorded(ERR_SOCK_HOST_NAME, Sys_x_SockAddrToText(address, text));
  }
  return 0;
}

// Returns the byte count, 0 when the peer has closed, or an error code. The time-out starts afresh
// on each pass of the loop.
int Sys_x_RecvTimeout(SysSocket socket, void *buffer, int n, int t) {
  for (;;) {
    int rc = wait_one(socket, POLLIN, t);
    if (rc < 0) return recorded(ERR_NETWORK, "after recv");
    if (rc == 0) return recorded(ERR_TIMEOUT, "recv timeout");
    ssize_t got = recv(socket, buffer, size_t(n < 0 ? 0 : n), MSG_DONTWAIT);
    if (got >= 0) return int(got);
    if (errno == EINTR) continue;
    if (!would_block(errno)) return recorded(ERR_NETWORK, "after recv");
    Sys_x_SleepMs(WOULD_BLOCK_PAUSE_MS);
  }
}

// The time-out covers each receive, not the whole: with t = 10, data arriving in three pieces may
// take almost 30 s. A short total means a time-out, an error or a closed peer, and the last of
// these records no error.
int Sys_x_RecvFull(SysSocket socket, void *buffer, int n, int t) {
  int total = 0;
  while (total < n) {
    int rc = Sys_x_RecvTimeout(socket, static_cast<char *>(buffer) + total, n - total, t);
    if (rc < 1) break;
    total += rc;
  }
  return total;
}

int Sys_x_RecvFromTimeout(SysSocket socket, SysSockAddr *address_out, void *buffer, int n,
                          int t) {
  for (;;) {
    int rc = wait_one(socket, POLLIN, t);
    if (rc < 0) return recorded(ERR_NETWORK, "after recvfrom");
    if (rc == 0) return recorded(ERR_TIMEOUT, "recvfrom timeout");
    // Reset on every pass because recvfrom overwrites the length.
    sockaddr_storage os{};
    socklen_t len = sizeof os;
    ssize_t got = recvfrom(socket, buffer, size_t(n < 0 ? 0 : n), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr *>(&os), &len);
    // 0 is a valid result here: an empty datagram.
    if (got >= 0) {
      if (address_out) from_os(&os, address_out);
      return int(got);
    }
    if (errno == EINTR) continue;
    if (!would_block(errno)) return recorded(ERR_NETWORK, "after recvfrom");
    Sys_x_SleepMs(WOULD_BLOCK_PAUSE_MS);
  }
}

// Does not wait for buffer space: a full send buffer is reported as ERR_NETWORK.
int Sys_x_SendTo(SysSocket socket, const SysSockAddr *address, const void *buffer, int n) {
  sockaddr_storage os;
  socklen_t len = to_os(address, &os);
  ssize_t sent;
  do {
    sent = sendto(socket, buffer, size_t(n < 0 ? 0 : n), MSG_NOSIGNAL | MSG_DONTWAIT,
                  reinterpret_cast<sockaddr *>(&os), len);
  } while (sent < 0 && errno == EINTR);
  if (sent < 0) return recorded(ERR_NETWORK, "after sendto");
  return int(sent);
}

// Returns the negated errno and records nothing, so callers can tell "no data yet" (-EAGAIN) from
// the end of the stream (0).
int Sys_x_WsaRecv(SysSocket socket, void *buffer, int n) {
  ssize_t got = recv(socket, buffer, size_t(n < 0 ? 0 : n), MSG_DONTWAIT);
  return got >= 0 ? int(got) : -errno;
}

int Sys_x_WsaSend(SysSocket socket, const void *buffer, int n) {
  ssize_t sent = send(socket, buffer, size_t(n < 0 ? 0 : n), MSG_DONTWAIT | MSG_NOSIGNAL);
  return sent >= 0 ? int(sent) : -errno;
}

int Sys_x_Recv(SysSocket socket, void *buffer, int n) {
  int rc = Sys_x_WsaRecv(socket, buffer, n);
  if (rc >= 0) return rc;
  // Here 0 means either nothing to read yet or a closed peer; a caller that must tell them apart
  // needs Sys_x_WsaRecv.
  if (would_block(-rc) || rc == -EINTR) return 0;
  return recorded(ERR_NETWORK, "after recv");
}

int Sys_x_Send(SysSocket socket, const void *buffer, int n) {
  int rc = Sys_x_WsaSend(socket, buffer, n);
  if (rc >= 0) return rc;
  if (would_block(-rc) || rc == -EINTR) return 0;
  return recorded(ERR_NETWORK, "after send");
}

// Sends first and waits only when the socket buffer is full. Of 10000 bytes the first send may
// take 6000; the next would block, so it polls for POLLOUT and then sends the remaining 4000. Each
// wait gets the full t. The result is the count sent, and a count below n means an error was
// recorded.
int Sys_x_SendTimeout(SysSocket socket, const void *buffer, int n, int t) {
  const auto *p = static_cast<const char *>(buffer);
  int sent = 0;
  while (sent < n) {
    int rc = Sys_x_WsaSend(socket, p + sent, n - sent);
    if (rc > 0) {
      sent += rc;
      continue;
    }
    if (rc == -EINTR) continue;
    if (rc < 0 && !would_block(-rc)) {
      err_set(ERR_NETWORK, "socket error");
      return sent;
    }
    int ready = wait_one(socket, POLLOUT, t);
    if (ready <= 0) {
      err_set(ERR_TIMEOUT, "wait fail");
      return sent;
    }
  }
  return sent;
}

int Sys_x_SendAll(SysSocket socket, const void *buffer, int n, int t) {
  int total = 0;
  while (total < n) {
    int rest = n - total;
    int rc = Sys_x_SendTimeout(socket, static_cast<const char *>(buffer) + total, rest, t);
    if (rc > 0) total += rc;
    // A short send has recorded its error (time-out or socket error): trying
    // again would make a stalled peer hold the caller for many time-outs.
    if (rc < rest) break;
  }
  return total;
}

// Leaves the socket in non-blocking mode, whatever the outcome.
int Sys_x_ConnectTimeout(SysSocket socket, const SysSockAddr *address, int t) {
  if (Sys_x_SetNonBlocking(socket, 1) != 0) return err_get();
  sockaddr_storage os;
  socklen_t n = to_os(address, &os);
  if (connect(socket, reinterpret_cast<sockaddr *>(&os), n) == 0) return 0;
  // An interrupted connect carries on in the background, so EINTR is waited out like EINPROGRESS
  // instead of calling connect again.
  if (errno != EINPROGRESS && errno != EINTR && !would_block(errno))
    return recorded(ERR_CONNECT, strerror(errno));
  int ready = wait_one(socket, POLLOUT, t);
  if (ready < 0) return recorded(ERR_CONNECT, strerror(errno));
  if (ready == 0) return recorded(ERR_TIMEOUT, "connect timeout");
  // Ready only means the attempt has ended. A refused connection also wakes the poll, and SO_ERROR
  // tells the two apart.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  if (getsockopt(socket, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) so_error = errno;
  if (so_error != 0) return recorded(ERR_CONNECT, strerror(so_error));
  return 0;
}

SysSocket Sys_x_AcceptTimeout(SysSocket listen_socket, SysSockAddr *address_out, int t) {
  int flags = fcntl(listen_socket, F_GETFL);
  // A queued connection can vanish between poll and accept; a blocking listener would then hang
  // past t.
  if (flags >= 0 && !(flags & O_NONBLOCK)) fcntl(listen_socket, F_SETFL, flags | O_NONBLOCK);
  bool waited = false;
  for (;;) {
    sockaddr_storage os{};
    socklen_t len = sizeof os;
    // Linux does not pass the listener's O_NONBLOCK on to accepted sockets, so both flags are
    // requested here.
    int s = accept4(listen_socket, reinterpret_cast<sockaddr *>(&os), &len,
                    SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (s >= 0) {
      if (Sys_x_SetDefaultSocketOptions(s) != 0) {
        close(s);
        err_set(ERR_NETWORK, "accept error");
        return SYS_INVALID_SOCKET;
      }
      if (address_out) from_os(&os, address_out);
      return s;
    }
    // ECONNABORTED means this peer gave up while queued; the next one may be fine.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      // The connection stays queued; the listener must pause, not retry at once.
      err_set(ERR_NETWORK, "accept error: out of file descriptors");
      return SYS_INVALID_SOCKET;
    }
    if (!would_block(errno)) {
      err_set(ERR_NETWORK, "accept error");
      return SYS_INVALID_SOCKET;
    }
    // Waits at most once. If the connection is gone after a successful poll, the call ends as a
    // time-out instead of waiting another t. A failed poll is reported the same way.
    if (waited || wait_one(listen_socket, POLLIN, t) <= 0) {
      err_set(ERR_TIMEOUT, "accept timeout");
      return SYS_INVALID_SOCKET;
    }
    waited = true;
  }
}

// Returns the number of ready items, not of events. With n = 0 it sleeps for t seconds and returns
// ERR_TIMEOUT.
int Sys_x_SelectTimeout(SysPollItem *items, int n, int t) {
  if (n < 0) n = 0;
  pollfd stack_fds[64];
  // Up to 64 items need no allocation; only a larger array comes from the heap, hence the pointer
  // comparison before delete.
  pollfd *fds = n <= 64 ? stack_fds : new (std::nothrow) pollfd[size_t(n)];
  if (!fds) return recorded(ERR_SELECT, nullptr);
  for (int i = 0; i < n; ++i) fds[i] = pollfd{items[i].socket, items[i].events, 0};
  int rc;
  do {
    rc = poll(fds, nfds_t(n), ms_of(t));
  } while (rc < 0 && errno == EINTR);
  // Cleared on time-out and error too, so no flags from an earlier call remain. Error and hang-up
  // bits can appear without being asked for.
  for (int i = 0; i < n; ++i) items[i].ready = rc > 0 ? fds[i].revents : 0;
  if (fds != stack_fds) delete[] fds;
  if (rc < 0) return recorded(ERR_SELECT, nullptr);
  if (rc == 0) return recorded(ERR_TIMEOUT, "select timeout");
  return rc;
}
