// Test fixture of the ESMTP unit tests: one session in front of a loopback
// connection whose client end the test reads, with commands run through the
// dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "transport/smtpd/smtpd_private.h"

struct SmtpdExchange {
  SysSocket listener = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  SysSocket peer = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  Channel *channel = nullptr;
  std::unique_ptr<SmtpSession> session = std::make_unique<SmtpSession>();

  // configure changes a copy of the current configuration for the session.
  explicit SmtpdExchange(const std::function<void(ServerConfig &)> &configure) {
    SysSockAddr any{}, bound{};
    Sys_x_MakeSockAddr(&any, SYS_AF_INET, Sys_x_InetAddr("127.0.0.1"), 0);
    EXPECT_EQ(Sys_x_Bind(listener, &any), 0);
    EXPECT_EQ(Sys_x_Listen(listener, 1), 0);
    EXPECT_EQ(Sys_x_GetLocalAddr(listener, &bound), 0);
    EXPECT_EQ(Sys_x_ConnectTimeout(peer, &bound, 2), 0);
    channel = chan_create(Sys_x_AcceptTimeout(listener, nullptr, 2), 4096);
    auto config = std::make_shared<ServerConfig>(*server_config());
    configure(*config);
    session->config = config;
    session->channel = channel;
    session->state = SMTP_STATE_HELO;
    snprintf(session->peer_ip, sizeof session->peer_ip, "127.0.0.1");
  }
  ~SmtpdExchange() {
    (void)chan_close(channel, 1);
    Sys_x_CloseSocket(peer);
    Sys_x_CloseSocket(listener);
  }
  // Runs one command line; returns the reply line the client got.
  std::string command(const char *line, int *result) {
    *result = smtpd_dispatch(session.get(), line, channel);
    return reply();
  }
  // Writes what a client sends (the data of DATA).
  void send(const std::string &text) {
    ASSERT_EQ(Sys_x_SendAll(peer, text.data(), int(text.size()), 2), int(text.size()));
  }
  // The next reply line, without its CR LF ("" after a wait of 2 s).
  std::string reply() {
    std::string line;
    char c;
    while (Sys_x_RecvTimeout(peer, &c, 1, 2) == 1 && c != '\n')
      if (c != '\r') line += c;
    return line;
  }
};
