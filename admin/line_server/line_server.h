// The listener of the CTRL and distribute servers: one TCP listening socket
// on every local address, one thread per accepted connection, the peer's
// address checked against an allow list, the connections counted against a
// limit in the server's ServerRecord, and the connection's life logged.
//
// The owner supplies the session function, which runs on the connection's
// thread with the channel made for it; the listener closes the channel and
// counts the connection off when the function returns. Stopping shuts the
// listening socket and every connection's socket, then joins all threads.
#pragma once

#include <cstdint>
#include <string>

#include "core/server_record.h"
#include "foundation/sys/sys_x_sock.h"

struct Channel;
struct LineServer;

// One accepted connection as the session function sees it.
struct LineConnection {
  LineServer *server;
  Channel *channel;  // 4096-byte ring over socket
  SysSocket socket;
  char peer[SYS_ADDR_TEXT_SIZE];
};

struct LineServerSpec {
  int module;           // log module of every line
  const char *banner;   // "[Corvane 4.3.0 Ctrl Server]"
  const char *label;    // "CTRL": "CTRL client connection from [%s]"
  const char *thread;   // name logged when a connection thread starts
  int port;
  int backlog;
  int timeout;          // seconds of every read and write of a reply here
  int max_connections;
  // The allow list (";"-separated addresses, each with an optional "/mask"),
  // asked at each connection; empty or null function: every peer may connect.
  std::string (*allow_list)();
  void (*session)(LineConnection *connection);
};

// Opens the listening socket (logged "%s started" with the banner) and
// starts the listener thread. The new server (line_server_stop), or null
// with the error recorded and logged (code 20001).
[[nodiscard]] LineServer *line_server_start(const LineServerSpec *spec);
// Sets the stop bit, wakes and joins the listener and every connection
// thread (sessions are cut off), then frees the server. Null-safe.
void line_server_stop(LineServer *server);
// The record (port, limits, connection count, stop bit) shared with the
// sessions.
ServerRecord *line_server_record(LineServer *server);
// True once the stop bit is set.
bool line_server_stopping(LineServer *server);

// 0 when the dotted peer address lies in one of the list's nets (an empty
// or null list allows every peer); ERR_IP_NOT_LIKED (recorded) otherwise.
int line_server_check_ip(const char *allow_list, const char *peer);
// The login check of both servers: the user name compared without regard
// to case, the password byte for byte in constant time. Both settings must
// be configured; false otherwise. Nothing is logged.
bool line_server_check_login(const char *user, const char *password, const char *want_user,
                             const char *want_password);
