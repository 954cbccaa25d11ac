// The shared listener: accept loop, connection threads and their records.
//
// Each connection thread has a record on the live list while it runs; when
// it ends it moves itself to the done list, whose threads the listener (and
// the stop) join, so no thread outlives the server and none is left
// unjoined.
#include "admin/line_server/line_server.h"

#include <list>
#include <memory>
#include <mutex>

#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/password.h"
#include "foundation/text/str.h"
#include "admin/line_server/line_reply.h"

namespace {

// Runs a TCP listener that hands connections to a protocol's session callback, one thread per
// connection. The path is listener_thread, start_connection, connection_thread, serve, then
// spec.session, with the allow list and the connection count checked before the callback runs. Two
// locks are in use: the record's guard covers the stop flag and the count, and the server's mutex
// covers the live and done lists and the sockets in them. A stop has to end the listener before it
// deals with the sessions, because the listener is what adds to the live list.
inline constexpr int kChannelSize = 4096;
inline constexpr int kStopWaitSeconds = 10;

// Allocated by start_connection and deleted by join_done after the wait for its thread. Once the
// thread is listed, socket is changed under the server's mutex, because line_server_stop reads it
// from another thread.
struct ConnectionThread {
  LineServer *server = nullptr;
  SysSocket socket = SYS_INVALID_SOCKET;
  SysHandle thread = nullptr;
  char peer[SYS_ADDR_TEXT_SIZE] = "";
};

}  // namespace

struct LineServer {
  LineServerSpec spec{};
  ServerRecord record{};
  SysSocket listen_socket = SYS_INVALID_SOCKET;
  SysHandle listener = nullptr;
  std::mutex mutex;  // the two lists
  std::list<ConnectionThread *> live;
  std::list<ConnectionThread *> done;
};

namespace {

// The list is swapped out first so that the waits run without the mutex, which other connection
// threads need in order to finish.
void join_done(LineServer *server) {
  std::list<ConnectionThread *> ended;
  {
    std::lock_guard<std::mutex> guard(server->mutex);
    ended.swap(server->done);
  }
  for (ConnectionThread *c : ended) {
    Sys_x_WaitThread(c->thread, kStopWaitSeconds);
    Sys_x_CloseThread(c->thread, 0);
    delete c;
  }
}

void refuse(Channel *channel, int t, int error) {
  (void)line_reply_status(channel, t, 506, error);
}

// Everything after the channel exists: the checks, the count, the session.
void serve(LineServer *server, ConnectionThread *c, Channel *channel) {
  const LineServerSpec &spec = server->spec;
  // The callback is asked again for each connection, so one that reads the current settings
  // applies a changed list from the next client on.
  std::string allow = spec.allow_list ? spec.allow_list() : std::string();
  if (line_server_check_ip(allow.c_str(), c->peer) != 0) {
    log_module(spec.module, 0, LOG_MESSAGE, 20003, "%s client [%s] not allowed", spec.label,
               c->peer);
    refuse(channel, spec.timeout, ERR_IP_NOT_LIKED);
    return;
  }
  // The count goes up here and comes down after the session. A return added between the two would
  // leave the slot taken for good.
  if (server_record_add_connections(&server->record, 1) != 0) {
    log_module(spec.module, 0, LOG_ERROR, 20004, "%s client [%s] refused: %s", spec.label,
               c->peer, err_text(ERR_SERVER_BUSY));
    refuse(channel, spec.timeout, ERR_SERVER_BUSY);
    return;
  }
  log_module(spec.module, 0, LOG_MESSAGE, 20006, "%s client connection from [%s]", spec.label,
             c->peer);
  LineConnection connection{server, channel, c->socket, {}};
  Sys_x_Snprintf(connection.peer, sizeof connection.peer, "%s", c->peer);
  spec.session(&connection);
  log_module(spec.module, 0, LOG_MESSAGE, 20007, "%s client exit [%s]", spec.label, c->peer);
  (void)server_record_add_connections(&server->record, -1);
}

// With no channel the socket is closed directly; otherwise chan_close ends it. Either way
// c->socket is invalidated under the mutex beforehand, since the system may reuse a closed socket
// number and line_server_stop would then shut down an unrelated socket.
int connection_thread(void *argument) {
  auto *c = static_cast<ConnectionThread *>(argument);
  LineServer *server = c->server;
  log_module(server->spec.module, 0, LOG_LOWLEVEL, 20002, "%s", server->spec.thread);
  Channel *channel = chan_create(c->socket, kChannelSize);
  if (!channel) {
    log_module(server->spec.module, 0, LOG_ERROR, 20008, "%s", err_text(ERR_MEMORY));
    SysSocket socket = c->socket;
    {
      std::lock_guard<std::mutex> guard(server->mutex);
      c->socket = SYS_INVALID_SOCKET;
    }
    Sys_x_CloseSocket(socket);
  } else {
    chan_set_peer(channel, c->peer);
    serve(server, c, channel);
    {
      // The stop shuts live sockets down; this one is about to close.
      std::lock_guard<std::mutex> guard(server->mutex);
      c->socket = SYS_INVALID_SOCKET;
    }
    chan_close(channel, 1);
  }
  std::lock_guard<std::mutex> guard(server->mutex);
  server->live.remove(c);
  server->done.push_back(c);
  return 0;
}

void start_connection(LineServer *server, SysSocket socket, const SysSockAddr &peer) {
  auto c = std::make_unique<ConnectionThread>();
  c->server = server;
  c->socket = socket;
  Sys_x_SockAddrToText(&peer, c->peer);
  std::lock_guard<std::mutex> guard(server->mutex);
  // Held while the thread starts, so it finds its handle set when it ends.
  c->thread = Sys_x_CreateThread(connection_thread, c.get());
  if (!c->thread) {
    log_module(server->spec.module, 0, LOG_ERROR, 20002, "no thread for [%s]: %s", c->peer,
               err_text(ERR_BEGIN_THREAD));
    Sys_x_CloseSocket(socket);
    return;
  }
  // The new thread may already be running, but its move to the done list needs the mutex held
  // here, so the record is on live before the thread tries to take it off.
  server->live.push_back(c.release());
}

int connection_count(LineServer *server) {
  Sys_x_LockMutex(server->record.guard, -1);
  int count = server->record.connections;
  Sys_x_UnlockMutex(server->record.guard);
  return count;
}

int listener_thread(void *argument) {
  auto *server = static_cast<LineServer *>(argument);
  const LineServerSpec &spec = server->spec;
  NetBackoff backoff;
  while (!line_server_stopping(server)) {
    join_done(server);
    SysSockAddr peer{};
    // The wait is bounded so that the loop returns to the stop flag and to join_done even when no
    // client arrives.
    SysSocket socket = Sys_x_AcceptTimeout(server->listen_socket, &peer, 1);
    if (socket == SYS_INVALID_SOCKET) {
      if (line_server_stopping(server)) break;
      net_backoff_accept_result(&backoff, err_get(), spec.module);
      continue;
    }
    net_backoff_accept_result(&backoff, 0, spec.module);
    log_module(spec.module, 0, LOG_LOWLEVEL, 20002, "accept connect x ");
    // A first look; the connection thread counts itself in under the guard.
    if (connection_count(server) > server->record.max_connections) {
      Sys_x_CloseSocket(socket);
      continue;
    }
    start_connection(server, socket, peer);
  }
  log_module(spec.module, 0, LOG_MESSAGE, 20002, "%s stopped", spec.banner);
  return 0;
}

void free_server(LineServer *server) {
  Sys_x_CloseSocket(server->listen_socket);
  server_record_free(&server->record);
  delete server;
}

}  // namespace

LineServer *line_server_start(const LineServerSpec *spec) {
  auto *server = new LineServer;
  server->spec = *spec;
  if (server_record_init(&server->record) != 0) {
    delete server;
    return nullptr;
  }
  server->record.port = spec->port;
  server->record.max_connections = spec->max_connections;
  server->record.read_timeout = spec->timeout;
  server->record.write_timeout = 90;
  int count = 0;
  int rc = net_listen(0, nullptr, spec->port, spec->backlog, &server->listen_socket, &count);
  if (rc != 0 || count != 1) {
    if (rc == 0) rc = err_fail(ERR_SOCKET_BIND);
    log_module(spec->module, 0, LOG_ERROR, 20001, "%s", err_text(rc));
    server->listen_socket = SYS_INVALID_SOCKET;
    free_server(server);
    return nullptr;
  }
  log_module(spec->module, 0, LOG_MESSAGE, 20002, "%s started", spec->banner);
  server->listener = Sys_x_CreateThread(listener_thread, server);
  if (!server->listener) {
    free_server(server);
    // Set after the cleanup so that nothing in free_server can replace the code the caller reads
    // with err_get.
    err_set(ERR_BEGIN_THREAD);
    return nullptr;
  }
  return server;
}

void line_server_stop(LineServer *server) {
  if (!server) return;
  Sys_x_LockMutex(server->record.guard, -1);
  server->record.flags |= 1u;
  Sys_x_UnlockMutex(server->record.guard);
  Sys_x_ShutdownSocket(server->listen_socket);
  Sys_x_WaitThread(server->listener, kStopWaitSeconds);
  Sys_x_CloseThread(server->listener, 0);
  // Sessions waiting for their peers end at once.
  {
    std::lock_guard<std::mutex> guard(server->mutex);
    // Shut down rather than closed: the connection thread still owns the socket and closes it
    // itself once its session returns.
    for (ConnectionThread *c : server->live) Sys_x_ShutdownSocket(c->socket);
  }
  // 10 * 10 turns of 100 ms give the sessions about 10 seconds in all, with the mutex released
  // during the sleep so that they can move to done.
  for (int waited = 0; waited < kStopWaitSeconds * 10; ++waited) {
    {
      std::lock_guard<std::mutex> guard(server->mutex);
      if (server->live.empty()) break;
    }
    Sys_x_SleepMs(100);
  }
  join_done(server);
  bool running;
  {
    std::lock_guard<std::mutex> guard(server->mutex);
    running = !server->live.empty();
  }
  // A session that would not end keeps the server record it points at.
  if (!running) free_server(server);
}

ServerRecord *line_server_record(LineServer *server) { return &server->record; }

bool line_server_stopping(LineServer *server) {
  Sys_x_LockMutex(server->record.guard, -1);
  bool stop = (server->record.flags & 1u) != 0;
  Sys_x_UnlockMutex(server->record.guard);
  return stop;
}

// Returns 0 for an allowed peer. An empty list admits everyone; with a list set, a peer whose text
// gives no usable number is refused.
int line_server_check_ip(const char *allow_list, const char *peer) {
  if (str_is_empty(allow_list)) return 0;
  uint32_t number = Sys_x_InetAddr(peer);
  if (number != 0xFFFFFFFFu && ipnet_list_match(allow_list, number) == 1) return 0;
  return err_fail(ERR_IP_NOT_LIKED, peer);
}

bool line_server_check_login(const char *user, const char *password, const char *want_user,
                             const char *want_password) {
  // An unset name or password in the settings refuses the login, so empty credentials never match
  // an empty configuration.
  if (str_is_empty(want_user) || str_is_empty(want_password) || !user || !password)
    return false;
  // Both comparisons run before they are combined, so a wrong name does not skip the password
  // check. The name is compared without case.
  bool user_ok = str_compare_nocase(user, want_user) == 0;
  bool password_ok = password_equal(password, want_password);
  return user_ok && password_ok;
}
