// The service's start and stop, its settings and its listeners: one thread
// per configured listen address accepts connections and hands each socket
// to the socket poller.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/server.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "xmpp/c2s/c2s.h"
#include "xmpp/c2s/c2s_private.h"
#include "xmpp/poll/sockpoll.h"

namespace {

// Brings the session table, the public roster, the socket poller and the listeners up in that
// order, and undoes the table if the service fails to start. Each listener thread accepts
// connections and passes the sockets to the poller, which was started with c2s_on_client_readable
// as its callback. g_c2s_listeners owns the listeners under its mutex, and g_c2s_running tells
// other code whether the service is up.
inline constexpr int kDefaultPort = 5222;

struct C2sListener {
  ListenerAddress address;
  SysSocket socket = SYS_INVALID_SOCKET;
  SysHandle thread = nullptr;
  std::atomic<bool> stop{false};
};

std::mutex g_listeners_mutex;
std::vector<std::unique_ptr<C2sListener>> g_c2s_listeners;
std::atomic<bool> g_c2s_running{false};
bool g_poller_started = false;

bool is_all(const std::string &text) {
  // Setting bit 0x20 folds ASCII case, so "ALL" and "All" match too.
  return text.size() == 3 && (text[0] | 0x20) == 'a' && (text[1] | 0x20) == 'l' &&
         (text[2] | 0x20) == 'l';
}

// Opens the listening socket; 0 or the error (logged).
int c2s_listen(C2sListener *l, int backlog) {
  const std::string &text = l->address.address;
  NetListenEntry entry{0, l->address.port};
  if (!is_all(text)) {
    entry.address = Sys_x_InetAddr(text.c_str());
    if (entry.address == 0xFFFFFFFFu) {
      log_module(LOG_MOD_XMPP, 0, LOG_ERROR, 6013, "fail to start XMPP C2S Server(port:%d),%s",
                 l->address.port, "bad bind address");
      return err_fail(ERR_INVALID_SERVER_ADDRESS, text.c_str());
    }
  }
  int count = 0;
  int rc = is_all(text) ? net_listen(0, nullptr, l->address.port, backlog, &l->socket, &count)
                        : net_listen(1, &entry, l->address.port, backlog, &l->socket, &count);
  // Exactly one socket must have been opened. A zero rc with another count becomes
  // ERR_SOCKET_BIND, so the caller never takes that failure for success.
  if (rc != 0 || count != 1) {
    log_module(LOG_MOD_XMPP, 0, LOG_ERROR, is_all(text) ? 6012 : 6014,
               "fail to start XMPP C2S Server(port:%d),%s", l->address.port,
               err_text(rc ? rc : ERR_SOCKET_BIND));
    return rc ? rc : ERR_SOCKET_BIND;
  }
  log_module(LOG_MOD_XMPP, 0, LOG_MESSAGE, 6015, "success to start XMPP C2S Server(port:%d)",
             l->address.port);
  return 0;
}

int c2s_listener_thread(void *argument) {
  auto *l = static_cast<C2sListener *>(argument);
  NetBackoff backoff;
  while (!l->stop.load()) {
    SysSockAddr peer{};
    // The timeout brings the loop back to the stop flag even when no client connects.
    SysSocket socket = Sys_x_AcceptTimeout(l->socket, &peer, 1);
    if (socket == SYS_INVALID_SOCKET) {
      if (l->stop.load()) break;
      net_backoff_accept_result(&backoff, err_get(), LOG_MOD_XMPP);
      continue;
    }
    net_backoff_accept_result(&backoff, 0, LOG_MOD_XMPP);
    char ip[SYS_ADDR_TEXT_SIZE];
    Sys_x_SockAddrToText(&peer, ip);
    log_module(LOG_MOD_XMPP, 0, LOG_DEBUG, 230, "XMPP client connection from [%s]...", ip);
    // Once added, the socket is the poller's; if adding fails, it is still this thread's to close.
    if (sockpoll_add(socket_poller(), socket) != 0) Sys_x_CloseSocket(socket);
  }
  return 0;
}

// Every listener is flagged and shut down before the first wait, so the threads wind down side by
// side. Each socket is closed after the wait for its thread, which uses it in accept.
void stop_listeners() {
  std::lock_guard<std::mutex> guard(g_listeners_mutex);
  for (auto &l : g_c2s_listeners) {
    l->stop.store(true);
    Sys_x_ShutdownSocket(l->socket);
  }
  for (auto &l : g_c2s_listeners) {
    if (l->thread) {
      (void)Sys_x_WaitThread(l->thread, 10);
      Sys_x_CloseThread(l->thread, 0);
    }
    Sys_x_CloseSocket(l->socket);
  }
  g_c2s_listeners.clear();
}

int c2s_start_service() {
  C2sSettings settings = c2s_settings();
  int rc = sockpoll_start(socket_poller(), settings.max_threads, c2s_on_client_readable);
  if (rc != 0) return rc;
  g_poller_started = true;
  // With the service disabled the poller still runs, but no listener opens and g_c2s_running stays
  // false, so xmpp_headline_for_user returns early.
  if (!settings.enable) return 0;
  std::vector<ListenerAddress> addresses = server_config()->xmpp_c2s_listeners;
  std::lock_guard<std::mutex> guard(g_listeners_mutex);
  for (const ListenerAddress &address : addresses) {
    // The thread keeps a raw pointer to the listener, so it lives on the heap: moving the
    // unique_ptr into the vector, or growing the vector, leaves its address unchanged.
    auto l = std::make_unique<C2sListener>();
    l->address = address;
    if (l->address.port <= 0) l->address.port = kDefaultPort;
    log_module(LOG_MOD_XMPP, 0, LOG_MESSAGE, 6003, "XMPP C2S Server(port:%d) starting...",
               l->address.port);
    if (c2s_listen(l.get(), settings.listen_size) == 0)
      l->thread = Sys_x_CreateThread(c2s_listener_thread, l.get());
    // Reached when either listening or thread creation failed. Only this address is skipped; the
    // others are still tried and the start still returns 0.
    if (!l->thread) {
      log_module(LOG_MOD_XMPP, 0, LOG_MESSAGE, 6002, "XMPP C2S Server(port:%d) start fail",
                 l->address.port);
      Sys_x_CloseSocket(l->socket);
      continue;
    }
    g_c2s_listeners.push_back(std::move(l));
  }
  g_c2s_running.store(true);
  return 0;
}

}  // namespace

C2sSettings c2s_settings() {
  auto config = server_config();
  C2sSettings s;
  s.max_threads = config->xmpp.c2s_max_threads;
  s.listen_size = config->xmpp.c2s_listen_size;
  s.timeout = config->xmpp.c2s_timeout > 0 ? config->xmpp.c2s_timeout : 60;
  s.log_session = config->xmpp.c2s_log_session;
  s.enable = config->xmpp.c2s_enable;
  return s;
}

bool c2s_is_running() { return g_c2s_running.load(); }

int xmpp_module_start() {
  log_module(LOG_MOD_XMPP, 0, LOG_MESSAGE, 6010, "Starting XMPP session manager");
  int rc = session_table_start();
  if (rc != 0) return rc;
  roster_public_rebuild();
  rc = c2s_start_service();
  if (rc != 0) session_table_stop();
  return rc;
}

// Listeners stop before the poller because they feed it sockets. g_poller_started, not
// g_c2s_running, decides on stopping the poller, since it also runs when the service is disabled.
void xmpp_module_stop() {
  g_c2s_running.store(false);
  stop_listeners();
  // Workers first, so that no session is in use when the table frees them.
  if (g_poller_started) sockpoll_stop(socket_poller());
  g_poller_started = false;
  session_table_stop();
}
