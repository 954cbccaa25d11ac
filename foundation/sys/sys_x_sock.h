// Platform sockets: creation, options, addresses and the waits with
// whole-second time-outs.
//
// Every network operation of the server goes through these wrappers. Sockets
// are descriptors (close-on-exec); all waits use poll, so descriptors above
// 1024 work. Receives and sends never block past their time-out whatever the
// socket's mode: each call asks the kernel not to wait and polls itself. A
// failure records its code (and the info text named below) with err_set.
// SIGPIPE is ignored by Sys_x_Init and sends use MSG_NOSIGNAL as well.
#pragma once

#include <cstddef>
#include <cstdint>

using SysSocket = int;
inline constexpr SysSocket SYS_INVALID_SOCKET = -1;

// Address families and socket types (the Linux values).
inline constexpr int SYS_AF_INET = 2;
inline constexpr int SYS_AF_INET6 = 10;
inline constexpr int SYS_SOCK_STREAM = 1;
inline constexpr int SYS_SOCK_DGRAM = 2;

// Room for any address text written by the functions below.
inline constexpr size_t SYS_ADDR_TEXT_SIZE = 64;
// Room for a host name from Sys_x_ReverseLookup.
inline constexpr size_t SYS_HOST_NAME_SIZE = 256;

// A socket address. For IPv4 `addr` is the address number: the address in
// network byte order (first octet in the lowest byte); for IPv6 `addr6`
// holds the 16 bytes and `addr` is 0. `port` is in network byte order.
struct SysSockAddr {
  uint16_t family;
  uint16_t port;
  uint32_t addr;
  uint8_t addr6[16];
  uint32_t scope_id;
};

// One entry of Sys_x_SelectTimeout: the socket and the events wanted
// (SYS_POLL_IN / SYS_POLL_OUT); `ready` receives what happened, including
// SYS_POLL_ERR and SYS_POLL_HUP.
struct SysPollItem {
  SysSocket socket;
  short events;
  short ready;
};
inline constexpr short SYS_POLL_IN = 0x001;
inline constexpr short SYS_POLL_OUT = 0x004;
inline constexpr short SYS_POLL_ERR = 0x008;
inline constexpr short SYS_POLL_HUP = 0x010;

// Socket set-up.
// New socket with the default options; -1 with ERR_SOCKET_CREATE when it
// cannot be made, -1 (socket closed) when the options fail.
[[nodiscard]] SysSocket Sys_x_CreateSocket(int family, int type, int protocol);
// Address reuse on, lingering off, keep-alive on; ERR_SETSOCKOPT when the
// first fails (the other two are not checked).
int Sys_x_SetDefaultSocketOptions(SysSocket socket);
// Non-blocking when flag is non-zero; ERR_NETWORK on failure.
int Sys_x_SetNonBlocking(SysSocket socket, int flag);
// Blocking when flag is non-zero; ERR_NETWORK on failure.
int Sys_x_SetBlocking(SysSocket socket, int flag);
// ERR_SOCKET_BIND on failure.
int Sys_x_Bind(SysSocket socket, const SysSockAddr *address);
// The OS result (0 or -1). The listening socket is left non-blocking.
int Sys_x_Listen(SysSocket socket, int backlog);
// Plain connect: the OS result (0 or -1).
int Sys_x_Connect(SysSocket socket, const SysSockAddr *address);
// Closes unless the value is SYS_INVALID_SOCKET.
void Sys_x_CloseSocket(SysSocket socket);
// A connected pair of local stream sockets (close-on-exec, non-blocking),
// for waking a thread that waits on sockets. 0, or ERR_SOCKET_CREATE.
[[nodiscard]] int Sys_x_SocketPair(SysSocket pair_out[2]);
// Ends both directions of a connected socket without closing it: a read
// waiting on it in another thread returns at once. The owner still closes it.
void Sys_x_ShutdownSocket(SysSocket socket);

// Addresses.
// Zeroes and fills an IPv4 address (address number and port in network order).
void Sys_x_MakeSockAddr(SysSockAddr *address_out, int family, uint32_t address_number,
                        uint16_t port);
// Fills an address from a numeric IPv4 or IPv6 text and a port in host order;
// ERR_INVALID_SERVER_ADDRESS (info: the text) when the text is neither.
int Sys_x_MakeSockAddrText(SysSockAddr *address_out, const char *text, int port);
// Port of an address in host order.
int Sys_x_SockAddrPort(const SysSockAddr *address);
// ERR_PEER_ADDRESS on failure.
int Sys_x_GetPeerAddr(SysSocket socket, SysSockAddr *address_out);
// ERR_SOCK_ADDRESS on failure.
int Sys_x_GetLocalAddr(SysSocket socket, SysSockAddr *address_out);
// "%u.%u.%u.%u", first octet first, into buffer (SYS_ADDR_TEXT_SIZE); returns buffer.
char *Sys_x_IpToText(uint32_t address_number, char *buffer);
// The address as text (dotted quad, or the IPv6 text form) into buffer
// (SYS_ADDR_TEXT_SIZE); returns buffer.
char *Sys_x_SockAddrToText(const SysSockAddr *address, char *buffer);
// Address number of a dotted quad; -1 (0xFFFFFFFF) for null or invalid text
// and for 255.255.255.255, which has the same value.
uint32_t Sys_x_InetAddr(const char *text);
// Host name of the address into buffer (SYS_HOST_NAME_SIZE);
// ERR_SOCK_HOST_NAME with the address text as info when it has none.
int Sys_x_ReverseLookup(const SysSockAddr *address, char *buffer);

// Waits; t in whole seconds.
// Waits up to t for data and receives once: the count (0 when the peer
// closed), ERR_TIMEOUT "recv timeout", ERR_NETWORK "after recv".
int Sys_x_RecvTimeout(SysSocket socket, void *buffer, int n, int t);
// Repeats Sys_x_RecvTimeout until n bytes came or a call gave less than 1;
// returns the count received.
int Sys_x_RecvFull(SysSocket socket, void *buffer, int n, int t);
// Datagram receive with the sender's address; ERR_TIMEOUT "recvfrom timeout",
// ERR_NETWORK "after recvfrom".
int Sys_x_RecvFromTimeout(SysSocket socket, SysSockAddr *address_out, void *buffer, int n,
                          int t);
// One datagram to address: the count sent, ERR_NETWORK "after sendto".
int Sys_x_SendTo(SysSocket socket, const SysSockAddr *address, const void *buffer, int n);
// One receive / send without waiting: the count, 0 when it would block,
// ERR_NETWORK "after recv" / "after send" on other errors.
int Sys_x_Recv(SysSocket socket, void *buffer, int n);
int Sys_x_Send(SysSocket socket, const void *buffer, int n);
// Raw single calls: the count or minus the OS error number.
int Sys_x_WsaRecv(SysSocket socket, void *buffer, int n);
int Sys_x_WsaSend(SysSocket socket, const void *buffer, int n);
// Sends all n bytes, waiting up to t for room each time the kernel buffer is
// full. Returns the bytes sent, also after an error: ERR_NETWORK "socket
// error", ERR_TIMEOUT "wait fail" (recorded). A result below n is a failure.
int Sys_x_SendTimeout(SysSocket socket, const void *buffer, int n, int t);
// Sys_x_SendTimeout on the whole buffer, stopping at the first short send
// (its error recorded); the total sent.
int Sys_x_SendAll(SysSocket socket, const void *buffer, int n, int t);
// Connects waiting up to t: 0; ERR_CONNECT when refused or failing;
// ERR_TIMEOUT "connect timeout" when no answer came. The socket is left
// non-blocking.
int Sys_x_ConnectTimeout(SysSocket socket, const SysSockAddr *address, int t);
// Accepts one connection waiting up to t: the new socket (non-blocking, with
// the default options, close-on-exec) and its peer in address_out when
// given; -1 with ERR_TIMEOUT "accept timeout" or ERR_NETWORK "accept error"
// ("accept error: out of file descriptors" when the process or the system
// has none left: the connection stays queued until one is free).
[[nodiscard]] SysSocket Sys_x_AcceptTimeout(SysSocket listen_socket, SysSockAddr *address_out,
                                            int t);
// Waits up to t for the events of n items: the number of ready items,
// ERR_SELECT on error, ERR_TIMEOUT "select timeout" when none.
int Sys_x_SelectTimeout(SysPollItem *items, int n, int t);
