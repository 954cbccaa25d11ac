// What the plugin and tcpserver tests share: a listening socket on loopback
// for the fake outside server they talk to.
#pragma once

#include "foundation/sys/sys_x_sock.h"

// Listens on 127.0.0.1 at a port the kernel picks: the socket, with the
// port in *port; *port stays 0 when the listen failed.
inline SysSocket plugin_test_listen(int *port) {
  *port = 0;
  SysSocket listener = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  SysSockAddr at{};
  Sys_x_MakeSockAddrText(&at, "127.0.0.1", 0);
  if (Sys_x_Bind(listener, &at) != 0 || Sys_x_Listen(listener, 8) != 0) return listener;
  SysSockAddr bound{};
  Sys_x_GetLocalAddr(listener, &bound);
  *port = Sys_x_SockAddrPort(&bound);
  return listener;
}
