#include "foundation/sys/sys_x_sock.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t loopback() { return Sys_x_InetAddr("127.0.0.1"); }

// A listening socket on a free loopback port.
struct Listener {
  SysSocket socket = SYS_INVALID_SOCKET;
  SysSockAddr address{};
  explicit Listener(int backlog = 16, int family = SYS_AF_INET) {
    socket = Sys_x_CreateSocket(family, SYS_SOCK_STREAM, 0);
    SysSockAddr any{};
    if (family == SYS_AF_INET6)
      Sys_x_MakeSockAddrText(&any, "::1", 0);
    else
      Sys_x_MakeSockAddr(&any, SYS_AF_INET, loopback(), 0);
    if (socket == SYS_INVALID_SOCKET || Sys_x_Bind(socket, &any) != 0 ||
        Sys_x_Listen(socket, backlog) != 0 || Sys_x_GetLocalAddr(socket, &address) != 0) {
      Sys_x_CloseSocket(socket);
      socket = SYS_INVALID_SOCKET;
    }
  }
  ~Listener() { Sys_x_CloseSocket(socket); }
};

// A connected pair over loopback: client side and accepted side.
struct Pair {
  Listener listener;
  SysSocket client = SYS_INVALID_SOCKET;
  SysSocket server = SYS_INVALID_SOCKET;
  Pair() {
    client = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    if (Sys_x_ConnectTimeout(client, &listener.address, 2) == 0)
      server = Sys_x_AcceptTimeout(listener.socket, nullptr, 2);
  }
  ~Pair() {
    Sys_x_CloseSocket(client);
    Sys_x_CloseSocket(server);
  }
};

int64_t elapsed_ms(int64_t since) { return Sys_x_NowMs() - since; }

TEST(SysSock, RoundTripAndPeerClose) {
  Pair p;
  ASSERT_NE(p.server, SYS_INVALID_SOCKET);
  EXPECT_EQ(Sys_x_SendAll(p.client, "hello", 5, 2), 5);
  char buffer[16] = {};
  EXPECT_EQ(Sys_x_RecvFull(p.server, buffer, 5, 2), 5);
  EXPECT_STREQ(buffer, "hello");

  SysSockAddr peer, local;
  ASSERT_EQ(Sys_x_GetPeerAddr(p.server, &peer), 0);
  ASSERT_EQ(Sys_x_GetLocalAddr(p.client, &local), 0);
  char text[SYS_ADDR_TEXT_SIZE];
  EXPECT_STREQ(Sys_x_SockAddrToText(&peer, text), "127.0.0.1");
  EXPECT_EQ(Sys_x_SockAddrPort(&peer), Sys_x_SockAddrPort(&local));

  // The peer closing is a receive of 0, not an error.
  Sys_x_CloseSocket(p.client);
  p.client = SYS_INVALID_SOCKET;
  EXPECT_EQ(Sys_x_RecvTimeout(p.server, buffer, sizeof buffer, 2), 0);
}

TEST(SysSock, ReceiveAndAcceptTimeOutInWholeSeconds) {
  Pair p;
  ASSERT_NE(p.server, SYS_INVALID_SOCKET);
  char buffer[8];
  int64_t t0 = Sys_x_NowMs();
  EXPECT_EQ(Sys_x_RecvTimeout(p.server, buffer, sizeof buffer, 1), ERR_TIMEOUT);
  EXPECT_GE(elapsed_ms(t0), 950);
  EXPECT_LT(elapsed_ms(t0), 1900);
  EXPECT_EQ(err_get(), ERR_TIMEOUT);

  t0 = Sys_x_NowMs();
  EXPECT_EQ(Sys_x_AcceptTimeout(p.listener.socket, nullptr, 1), SYS_INVALID_SOCKET);
  EXPECT_EQ(err_get(), ERR_TIMEOUT);
  EXPECT_GE(elapsed_ms(t0), 950);
  EXPECT_LT(elapsed_ms(t0), 1900);

  // A receive with t = 0 polls once and returns at once.
  t0 = Sys_x_NowMs();
  EXPECT_EQ(Sys_x_RecvTimeout(p.server, buffer, sizeof buffer, 0), ERR_TIMEOUT);
  EXPECT_LT(elapsed_ms(t0), 500);
}

TEST(SysSock, SendToPeerThatDoesNotReadStopsAfterTimeOut) {
  Pair p;
  ASSERT_NE(p.server, SYS_INVALID_SOCKET);
  std::vector<char> big(64 << 20, 'x');
  int64_t t0 = Sys_x_NowMs();
  int sent = Sys_x_SendAll(p.client, big.data(), int(big.size()), 1);
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, int(big.size()));  // reported short, never as success
  EXPECT_EQ(err_get(), ERR_TIMEOUT);
  EXPECT_LT(elapsed_ms(t0), 3000);
}

TEST(SysSock, ConnectRefusedAndTimedOut) {
  // A port with no listener: take a free port and close it again.
  SysSockAddr closed;
  {
    Listener gone;
    ASSERT_NE(gone.socket, SYS_INVALID_SOCKET);
    closed = gone.address;
  }
  SysSocket s = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  EXPECT_EQ(Sys_x_ConnectTimeout(s, &closed, 2), ERR_CONNECT);
  EXPECT_EQ(err_get(), ERR_CONNECT);
  Sys_x_CloseSocket(s);

  // A listener that never accepts and has a full queue drops new SYNs, so
  // the connect gets no answer within t.
  Listener full(0);
  ASSERT_NE(full.socket, SYS_INVALID_SOCKET);
  std::vector<SysSocket> fillers;
  int rc = 0;
  int64_t t0 = 0;
  for (int i = 0; i < 8 && rc != ERR_TIMEOUT; ++i) {
    SysSocket c = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    fillers.push_back(c);
    t0 = Sys_x_NowMs();
    rc = Sys_x_ConnectTimeout(c, &full.address, 1);
  }
  EXPECT_EQ(rc, ERR_TIMEOUT);
  EXPECT_GE(elapsed_ms(t0), 950);
  EXPECT_LT(elapsed_ms(t0), 1900);
  for (SysSocket c : fillers) Sys_x_CloseSocket(c);
}

TEST(SysSock, Ipv6Loopback) {
  Listener l(4, SYS_AF_INET6);
  if (l.socket == SYS_INVALID_SOCKET) GTEST_SKIP() << "no IPv6 loopback";
  SysSocket c = Sys_x_CreateSocket(SYS_AF_INET6, SYS_SOCK_STREAM, 0);
  ASSERT_EQ(Sys_x_ConnectTimeout(c, &l.address, 2), 0);
  SysSockAddr peer;
  SysSocket s = Sys_x_AcceptTimeout(l.socket, &peer, 2);
  ASSERT_NE(s, SYS_INVALID_SOCKET);
  char text[SYS_ADDR_TEXT_SIZE];
  EXPECT_STREQ(Sys_x_SockAddrToText(&peer, text), "::1");
  EXPECT_EQ(peer.family, SYS_AF_INET6);
  Sys_x_CloseSocket(c);
  Sys_x_CloseSocket(s);
}

TEST(SysSock, AddressTexts) {
  struct Case {
    const char *text;
    uint32_t number;  // 0xFFFFFFFF: invalid
  } cases[] = {
      {"1.2.3.4", 0x04030201u},       {"127.0.0.1", 0x0100007Fu}, {"0.0.0.0", 0},
      {"256.1.1.1", 0xFFFFFFFFu},     {"1.2.3", 0xFFFFFFFFu},     {"", 0xFFFFFFFFu},
      {"255.255.255.255", 0xFFFFFFFFu}, {"a.b.c.d", 0xFFFFFFFFu},
  };
  for (const Case &c : cases) EXPECT_EQ(Sys_x_InetAddr(c.text), c.number) << c.text;
  EXPECT_EQ(Sys_x_InetAddr(nullptr), 0xFFFFFFFFu);

  char text[SYS_ADDR_TEXT_SIZE];
  EXPECT_STREQ(Sys_x_IpToText(0x04030201u, text), "1.2.3.4");
  SysSockAddr a;
  Sys_x_MakeSockAddr(&a, SYS_AF_INET, 0x0A01A8C0u, 0);
  EXPECT_STREQ(Sys_x_SockAddrToText(&a, text), "192.168.1.10");
  EXPECT_EQ(Sys_x_MakeSockAddrText(&a, "::1", 25), 0);
  EXPECT_EQ(a.family, SYS_AF_INET6);
  EXPECT_EQ(Sys_x_SockAddrPort(&a), 25);
  EXPECT_EQ(Sys_x_MakeSockAddrText(&a, "mail.example", 25), ERR_INVALID_SERVER_ADDRESS);
}

TEST(SysSock, DatagramsWithSenderAddress) {
  SysSocket a = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_DGRAM, 0);
  SysSocket b = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_DGRAM, 0);
  SysSockAddr any, a_address, b_address;
  Sys_x_MakeSockAddr(&any, SYS_AF_INET, loopback(), 0);
  ASSERT_EQ(Sys_x_Bind(a, &any), 0);
  ASSERT_EQ(Sys_x_Bind(b, &any), 0);
  ASSERT_EQ(Sys_x_GetLocalAddr(a, &a_address), 0);
  ASSERT_EQ(Sys_x_GetLocalAddr(b, &b_address), 0);

  char buffer[16] = {};
  SysSockAddr from{};
  int64_t t0 = Sys_x_NowMs();
  EXPECT_EQ(Sys_x_RecvFromTimeout(b, &from, buffer, sizeof buffer, 1), ERR_TIMEOUT);
  EXPECT_GE(elapsed_ms(t0), 950);
  EXPECT_LT(elapsed_ms(t0), 1900);

  ASSERT_EQ(Sys_x_SendTo(a, &b_address, "query", 5), 5);
  EXPECT_EQ(Sys_x_RecvFromTimeout(b, &from, buffer, sizeof buffer, 1), 5);
  EXPECT_STREQ(buffer, "query");
  EXPECT_EQ(from.addr, a_address.addr);
  EXPECT_EQ(from.port, a_address.port);
  Sys_x_CloseSocket(a);
  Sys_x_CloseSocket(b);
}

TEST(SysSock, SelectReportsReadySocketsOnly) {
  Pair p;
  ASSERT_NE(p.server, SYS_INVALID_SOCKET);
  SysPollItem items[2] = {{p.server, SYS_POLL_IN, 0}, {p.client, SYS_POLL_IN, 0}};
  EXPECT_EQ(Sys_x_SelectTimeout(items, 2, 0), ERR_TIMEOUT);
  ASSERT_EQ(Sys_x_SendAll(p.client, "x", 1, 1), 1);
  EXPECT_EQ(Sys_x_SelectTimeout(items, 2, 1), 1);
  EXPECT_TRUE(items[0].ready & SYS_POLL_IN);
  EXPECT_FALSE(items[1].ready & SYS_POLL_IN);
}

}  // namespace
