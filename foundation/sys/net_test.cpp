/*
 * Exercises connecting, listening, accepting, host look-up, host:port parsing and local address
 * listing, using real sockets on 127.0.0.1. Tests that need a listener build a LoopbackListen,
 * which holds its sockets until the scope ends. Names that need a DNS answer go to fake_lookup,
 * installed through net_set_dns_lookup; nullptr afterwards takes the hook out again, so that later
 * tests do not meet it.
 */
#include "foundation/sys/net.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

uint32_t loopback() { return Sys_x_InetAddr("127.0.0.1"); }

// Listens on a free loopback port.
struct LoopbackListen {
  SysSocket sockets[2] = {SYS_INVALID_SOCKET, SYS_INVALID_SOCKET};
  int count = 0;
  int port = 0;
  // Port 0 lets the system pick a free port, which is then read back from the socket. A failure
  // leaves port at 0, so tests that use the live listener assert on it first.
  LoopbackListen() {
    NetListenEntry entry{loopback(), 0};
    if (net_listen(1, &entry, 0, 16, sockets, &count) == 0) {
      SysSockAddr a;
      if (Sys_x_GetLocalAddr(sockets[0], &a) == 0) port = Sys_x_SockAddrPort(&a);
    }
  }
  ~LoopbackListen() {
    for (int i = 0; i < count; ++i) Sys_x_CloseSocket(sockets[i]);
  }
};

int g_fake_calls = 0;
int fake_lookup(const char *name, char **text_out) {
  ++g_fake_calls;
  // Every other name fails with -40 and a different recorded code, so a test can tell which of the
  // two a caller passes on.
  if (strcmp(name, "mx.test.invalid") != 0) {
    (void)err_set(ERR_INVALID_SERVER_ADDRESS);
    return -40;
  }
  // sizeof counts the terminator: 19 characters plus one, so the 20-byte copy is a complete
  // string.
  const char answer[] = "127.0.0.1, 10.0.0.9";
  *text_out = static_cast<char *>(Sys_x_Alloc(sizeof answer));
  memcpy(*text_out, answer, sizeof answer);
  return 0;
}

TEST(Net, ConnectListenAcceptAny) {
  LoopbackListen l;
  ASSERT_EQ(l.count, 1);
  ASSERT_GT(l.port, 0);

  SysSocket client = SYS_INVALID_SOCKET;
  SysSockAddr peer, local;
  // One thread can connect before it accepts, because the system completes the handshake in the
  // listen backlog.
  ASSERT_EQ(net_connect("127.0.0.1", l.port, SYS_SOCK_STREAM, &client, &peer, &local, 2), 0);
  EXPECT_EQ(Sys_x_SockAddrPort(&peer), l.port);
  EXPECT_EQ(local.addr, loopback());

  // The same socket given twice is watched once.
  SysSocket watched[2] = {l.sockets[0], l.sockets[0]};
  SysSocket accepted[2];
  int n = -1;
  ASSERT_EQ(net_accept_any(watched, 2, accepted, &n, 2), 0);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(Sys_x_SendAll(client, "ok", 2, 1), 2);
  char buffer[4] = {};
  EXPECT_EQ(Sys_x_RecvFull(accepted[0], buffer, 2, 1), 2);
  EXPECT_STREQ(buffer, "ok");
  Sys_x_CloseSocket(accepted[0]);
  Sys_x_CloseSocket(client);

  int64_t t0 = Sys_x_NowMs();
  // No client is pending now. n still holds 1 from the accept above, so 0 shows that a time-out
  // resets it.
  EXPECT_EQ(net_accept_any(l.sockets, 1, accepted, &n, 1), ERR_TIMEOUT);
  EXPECT_EQ(n, 0);
  EXPECT_LT(Sys_x_NowMs() - t0, 1900);
  EXPECT_EQ(net_max_socket(watched, 2), l.sockets[0]);
  EXPECT_EQ(net_max_socket(nullptr, 0), 0);
}

TEST(Net, ListenFailureClosesWhatWasMade) {
  LoopbackListen taken;
  ASSERT_GT(taken.port, 0);
  // Two entries: the first is free, the second's port is taken.
  NetListenEntry entries[2] = {{loopback(), 0}, {loopback(), taken.port}};
  SysSocket sockets[2] = {SYS_INVALID_SOCKET, SYS_INVALID_SOCKET};
  // Starts at -1 so that the 0 expected below can only have been written by net_listen.
  int count = -1;
  EXPECT_EQ(net_listen(2, entries, 0, 4, sockets, &count), ERR_SOCKET_BIND);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(sockets[0], SYS_INVALID_SOCKET);
}

TEST(Net, ConnectFailuresReturnTheRecordedCode) {
  // An arbitrary non-invalid value, to show that a failed connect overwrites the output.
  SysSocket s = 77;
  net_set_dns_lookup(fake_lookup);  // no query may leave the machine
  EXPECT_EQ(net_connect("no-such-host.invalid", 25, SYS_SOCK_STREAM, &s, nullptr, nullptr, 1),
            ERR_INVALID_SERVER_ADDRESS);
  net_set_dns_lookup(nullptr);
  EXPECT_EQ(s, SYS_INVALID_SOCKET);
  int port;
  {
    // The listener closes at the end of this block, leaving a port number on which nothing
    // listens.
    LoopbackListen gone;
    port = gone.port;
  }
  EXPECT_EQ(net_connect("127.0.0.1", port, SYS_SOCK_STREAM, &s, nullptr, nullptr, 1), ERR_CONNECT);
  EXPECT_EQ(s, SYS_INVALID_SOCKET);
}

TEST(Net, LookupHookAndFrontEnds) {
  uint32_t number = 0;
  ASSERT_EQ(net_resolve_host("localhost", &number), 0);  // system resolver
  EXPECT_EQ(number, loopback());

  net_set_dns_lookup(fake_lookup);
  g_fake_calls = 0;
  ASSERT_EQ(net_resolve_host("mx.test.invalid", &number), 0);
  // Of the two addresses in the answer the first one is used; ip_text_of_host below returns the
  // whole list.
  EXPECT_EQ(number, loopback());
  ASSERT_EQ(net_resolve_host("10.1.2.3", &number), 0);  // dotted quads skip the look-up
  EXPECT_EQ(g_fake_calls, 1);
  EXPECT_EQ(dns_resolve_a("other.invalid"), 0xFFFFFFFFu);
  char *text = ip_text_of_host("mx.test.invalid");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "127.0.0.1, 10.0.0.9");
  Sys_x_Free(text);
  text = ip_text_of_host("9.8.7.6");
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "9.8.7.6");
  Sys_x_Free(text);
  EXPECT_EQ(ip_text_of_host("other.invalid"), nullptr);
  EXPECT_EQ(net_resolve_host("other.invalid", &number), ERR_INVALID_SERVER_ADDRESS);
  net_set_dns_lookup(nullptr);
}

TEST(Net, ParseHostPort) {
  struct Case {
    const char *text;
    size_t size;
    int rc;
    const char *host;
    int port;
  } cases[] = {
      {"mail.example.com:2525", 64, 0, "mail.example.com", 2525},
      {"mail.example.com", 64, 0, "mail.example.com", 25},
      {"1.2.3.4:110", 64, 0, "1.2.3.4", 110},
      {"host:", 64, 0, "host", 0},
      {"a:1:2", 64, 0, "a", 1},
      {"toolonghost:25", 8, -1, "", 0},
      {"exact7c", 8, 0, "exact7c", 25},
      {"exact8ch", 8, -1, "", 0},
  };
  for (const Case &c : cases) {
    char host[64] = {};
    // No row expects -7, so a port left unwritten fails the comparison.
    int port = -7;
    EXPECT_EQ(net_parse_host_port(c.text, host, c.size, &port, 25), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_STREQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    }
  }
  char host[8];
  int port;
  EXPECT_EQ(net_parse_host_port(nullptr, host, sizeof host, &port, 25), -1);
}

TEST(Net, LocalAddressesIncludeLoopback) {
  char **list = net_local_addresses();
  ASSERT_NE(list, nullptr);
  bool found = false;
  for (char **p = list; *p; ++p) found = found || strcmp(*p, "127.0.0.1") == 0;
  EXPECT_TRUE(found);
  net_local_addresses_free(list);
}

}  // namespace
