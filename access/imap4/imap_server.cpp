// The IMAP4 listeners, the worker pool that runs the sessions, and the
// registry of active sessions for the control server.
//
// A listener accepts, applies the per-IP limits (CAFC, CAC) and network
// control in that order, and hands the socket to the pool. What a refused
// connection took is given back before its socket closes; a dispatched job
// keeps it and its worker gives it back when the session ends.
#include "access/imap4/imap4.h"

#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "access/imap4/imap_private.h"
#include "core/cac.h"
#include "core/netctl.h"
#include "core/server.h"
#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/sys/threadpool.h"

// Jobs and sessions hold plain pointers to this record, so it has to outlive every connection its
// thread dispatched.
struct ImapListener {
  ListenerAddress address;
  SysSocket socket = SYS_INVALID_SOCKET;
  SysHandle thread = nullptr;
  std::atomic<bool> stop{false};
  // Connections handed to the pool and not yet finished. It goes up before dispatch and comes down
  // in the worker, or in imap_accept_one when the pool does not take the job.
  std::atomic<int> active{0};
};

namespace {

// One accepted connection on its way to a worker, with what it took on the way. imap_accept_one
// owns it until the pool takes it; from then on imap_pool_worker does.
struct ImapJob {
  SysSocket socket;
  ImapListener *listener;
  std::string ip;
  NetctlHold ip_hold;  // kind 4
  // True once cac_acquire has succeeded. Release goes by this flag and not by the configured
  // limit, which may have changed since the connection was accepted.
  bool cac_counted;
};

ThreadPool g_imap_pool{};
std::mutex g_listeners_mutex;
std::vector<std::unique_ptr<ImapListener>> g_listeners;

std::mutex g_sessions_mutex;
// Borrowed pointers: the sessions belong to imap_connection_run, and g_sessions_mutex covers the
// list and any reading through it.
std::list<ImapSession *> g_imap_sessions;

// The table is indexed by the state number, so its order must follow the state values. A number
// outside 0 to 3, such as -1 or 7, reads as "Init".
const char *state_name(int state) {
  static const char *const kNames[] = {"Init", "Authenticated", "Select", "Exit"};
  return state >= 0 && state <= 3 ? kNames[state] : "Init";
}

// Sends the text if there is one, ignores whether that worked, and closes the socket. It gives
// back no limit or hold, so callers do that first.
void refuse(SysSocket socket, const char *text, int timeout) {
  if (text) Sys_x_SendAll(socket, text, int(strlen(text)), timeout);
  Sys_x_CloseSocket(socket);
}

// Runs one connection: the session from the greeting to its end.
void imap_connection_run(ImapListener *listener, Channel *channel, const std::string &ip,
                         std::shared_ptr<const ServerConfig> config) {
  auto session = std::make_unique<ImapSession>();
  ImapSession &s = *session;
  s.config = std::move(config);
  s.channel = channel;
  s.listener = listener;
  s.ip = ip;
  s.ip_number = Sys_x_InetAddr(ip.c_str());
  imap_session_init(s);
  // Comes after imap_session_init, so a listed session already has its id.
  imap_registry_add(&s);
  imap_session_run(s);
  log_module(LOG_MOD_IMAP, int(s.id), LOG_MESSAGE, 706, "IMAP4 client exit [%s] (%s)",
             s.ip.c_str(), s.exit_reason);
  // The session must leave the registry before it is destroyed at the end of this function.
  // Listing reads sessions under the registry mutex, so once this returns no lister can still be
  // using this one.
  imap_registry_remove(&s);
  // These two holds live in the session, so they are released here while it still exists; the hold
  // on the address belongs to the job and is released by the worker.
  netctl_release(netctl_imap4(), &s.login_hold);
  netctl_release(netctl_imap4(), &s.domain_hold);
}

void imap_pool_worker(void *argument) {
  std::unique_ptr<ImapJob> job(static_cast<ImapJob *>(argument));
  // One snapshot serves both the TLS handshake and the session, so a configuration change in
  // between does not mix settings.
  auto config = server_config();
  Channel *channel = chan_create(job->socket, 4096);
  if (!channel) {
    log_module(LOG_MOD_IMAP, 0, LOG_MESSAGE, 700, "%s", err_text(err_get()));
  } else {
    chan_set_peer(channel, job->ip.c_str());
    // On a TLS listener the handshake comes before the session, so the greeting already goes out
    // encrypted. A failed handshake skips the session but still reaches the cleanup below.
    if (job->listener->address.tls &&
        chan_start_tls(nullptr, channel, config->imap4.std_timeout, 1) != 0) {
      log_module(LOG_MOD_IMAP, 0, LOG_MESSAGE, 700, "TLS handshake with [%s] failed",
                 job->ip.c_str());
    } else {
      imap_connection_run(job->listener, channel, job->ip, config);
    }
  }
  if (job->cac_counted) cac_release(cac_imap(), job->ip.c_str());
  if (channel)
    chan_close(channel, 1);
  else
    Sys_x_CloseSocket(job->socket);
  netctl_release(netctl_imap4(), &job->ip_hold);
  // Must stay the last use of the listener: when the count reaches zero, imap4_module_stop may
  // free the record.
  job->listener->active.fetch_sub(1);
}

// Takes one accepted socket through the checks and to the pool.
void imap_accept_one(ImapListener *listener, SysSocket socket, const char *ip) {
  auto config = server_config();
  int timeout = config->imap4.std_timeout;
  log_module(LOG_MOD_IMAP, 0, LOG_MESSAGE, 705, "IMAP4 client connection from [%s]...", ip);
  // A limit of 0 or less turns this check off. Nothing has been taken yet, so a refusal here has
  // nothing to give back.
  if (config->imap4.max_access_freq > 0 &&
      cafc_hit(cafc_imap(), ip, config->imap4.max_access_freq) != 0) {
    refuse(socket, imap_reply::kBlocked, timeout);
    return;
  }
  auto job = std::make_unique<ImapJob>();
  job->socket = socket;
  job->listener = listener;
  job->ip = ip;
  job->cac_counted = false;
  if (config->imap4.max_cur_access > 0) {
    if (cac_acquire(cac_imap(), ip, config->imap4.max_cur_access) != 0) {
      refuse(socket, imap_reply::kBlocked, timeout);
      return;
    }
    job->cac_counted = true;
  }
  if (netctl_check(netctl_imap4(), ip, "", NETCTL_IP, &job->ip_hold) != NETCTL_ALLOWED) {
    if (job->cac_counted) cac_release(cac_imap(), ip);
    refuse(socket, imap_reply::kBlocked, timeout);
    return;
  }
  // Counted before dispatch because the worker may run and finish before threadpool_dispatch
  // returns; counting afterwards could let the number drop below zero.
  listener->active.fetch_add(1);
  int answer = threadpool_dispatch(&g_imap_pool, job.get());
  if (answer == THREADPOOL_TAKEN) {
    // The worker now owns the job and may already have deleted it, so neither the job nor the
    // socket may be touched from here on.
    job.release();
    return;
  }
  // The pool did not take the job, so no worker will clean up: the count, the CAC slot and the
  // hold are undone here, and the job is freed on return.
  listener->active.fetch_sub(1);
  if (job->cac_counted) cac_release(cac_imap(), ip);
  netctl_release(netctl_imap4(), &job->ip_hold);
  bool lock_failed = answer == THREADPOOL_LOCK_FAILED;
  log_module(LOG_MOD_IMAP, 0, LOG_ERROR, lock_failed ? 79010 : 79011, "%s",
             lock_failed ? "ThreadPool fail to process the request"
                         : "ThreadPool no more IMAP4 thread to process the request");
  refuse(socket, lock_failed ? imap_reply::kBusy1 : imap_reply::kBusy2, timeout);
}

int imap_listener_thread(void *argument) {
  auto *listener = static_cast<ImapListener *>(argument);
  log_module(LOG_MOD_IMAP, 0, LOG_MESSAGE, 703, "%s started", IMAP4_LISTENER_BANNER);
  NetBackoff backoff;
  // The stop flags are looked at between accepts, so the short accept timeout bounds how long an
  // idle listener takes to notice a stop.
  while (!listener->stop.load() && !server_service_stop(SERVER_STOP_IMAP4)) {
    SysSockAddr peer{};
    SysSocket socket = Sys_x_AcceptTimeout(listener->socket, &peer, 1);
    if (socket == SYS_INVALID_SOCKET) {
      // Out of descriptors, say: pause, growing to a second, and log once.
      net_backoff_accept_result(&backoff, err_get(), LOG_MOD_IMAP);
      continue;
    }
    net_backoff_accept_result(&backoff, 0, LOG_MOD_IMAP);
    char ip[SYS_ADDR_TEXT_SIZE];
    Sys_x_SockAddrToText(&peer, ip);
    imap_accept_one(listener, socket, ip);
  }
  log_module(LOG_MOD_IMAP, 0, LOG_MESSAGE, 704, "%s stopped", IMAP4_LISTENER_BANNER);
  return 0;
}

// Matches "all" in any letter case: setting bit 0x20 turns 'A' (0x41) into 'a' (0x61). The size
// test comes first and keeps the indexing in range.
bool is_all(const std::string &text) {
  return text.size() == 3 && (text[0] | 0x20) == 'a' && (text[1] | 0x20) == 'l' &&
         (text[2] | 0x20) == 'l';
}

// Opens the listening socket of one address; 0 or the error (recorded).
int imap_listen(ImapListener *listener, int backlog) {
  const std::string &text = listener->address.address;
  // Stays 0 for "all", which binds every address.
  uint32_t number = 0;
  if (!is_all(text)) {
    number = Sys_x_InetAddr(text.c_str());
    if (number == 0xFFFFFFFFu) {
      log_module(LOG_MOD_IMAP, 0, LOG_ERROR, 340, "the bind address(%s) is error format",
                 text.c_str());
      err_set(ERR_INVALID_SERVER_ADDRESS, text.c_str());
      return ERR_INVALID_SERVER_ADDRESS;
    }
  }
  SysSocket socket = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  if (socket == SYS_INVALID_SOCKET) return err_get();
  int port = listener->address.port;
  SysSockAddr address{};
  // The port is passed with its two bytes swapped, as network order needs: 143 is 0x008F and
  // becomes 0x8F00.
  Sys_x_MakeSockAddr(&address, SYS_AF_INET, number,
                     uint16_t(((port & 0xFF) << 8) | ((port >> 8) & 0xFF)));
  if (Sys_x_Bind(socket, &address) != 0 || Sys_x_Listen(socket, backlog > 0 ? backlog : 64) != 0) {
    Sys_x_CloseSocket(socket);
    log_module(LOG_MOD_IMAP, 0, LOG_MESSAGE, 702, "cannot listen on %s:%d", text.c_str(), port);
    err_set(ERR_SOCKET_BIND, text.c_str());
    return ERR_SOCKET_BIND;
  }
  listener->socket = socket;
  return 0;
}

}  // namespace

int imap4_module_start() {
  auto config = server_config();
  // IMAP4_PORT replaces the list with one listener on every address; an
  // empty list without it starts none (as the port check probes none), and
  // then no pool either.
  std::vector<ListenerAddress> addresses = config->imap4_listeners;
  if (config->imap4_port_key)
    addresses = {ListenerAddress{"all", config->imap4.port > 0 ? config->imap4.port : 143, false}};
  if (addresses.empty()) return 0;
  // imap4_module_stop leaves the pool alone, so a later start finds it running and does not create
  // it twice.
  if (!g_imap_pool.started &&
      threadpool_init(&g_imap_pool, config->imap4.max_threads, imap_pool_worker) != 0) {
    err_set(ERR_BEGIN_THREAD, "imap4 pool");
    return ERR_BEGIN_THREAD;
  }
  std::unique_lock<std::mutex> guard(g_listeners_mutex);
  for (const ListenerAddress &address : addresses) {
    auto listener = std::make_unique<ImapListener>();
    listener->address = address;
    if (listener->address.port <= 0) listener->address.port = 143;
    int rc = imap_listen(listener.get(), config->imap4.listen_size);
    if (rc == 0) {
      // The thread gets the address of the heap record, which stays put when the unique_ptr moves
      // into g_listeners and when that vector grows.
      listener->thread = Sys_x_CreateThread(imap_listener_thread, listener.get());
      if (!listener->thread) {
        // This listener is not in g_listeners yet, so imap4_module_stop would not close its
        // socket.
        Sys_x_CloseSocket(listener->socket);
        (void)err_set(ERR_BEGIN_THREAD, "imap4 listener");
        rc = ERR_BEGIN_THREAD;
      }
    }
    if (rc != 0) {
      // imap4_module_stop takes the same mutex, so keeping it here would deadlock. Start is all or
      // nothing: if the third address fails, the first two listeners are stopped again.
      guard.unlock();
      imap4_module_stop();
      return rc;
    }
    g_listeners.push_back(std::move(listener));
  }
  return 0;
}

void imap4_module_resize_pool(int count) { (void)threadpool_resize(&g_imap_pool, count); }

void imap4_module_stop() {
  std::lock_guard<std::mutex> guard(g_listeners_mutex);
  // All flags are set before the first wait, so the listeners wind down together instead of one
  // after another.
  for (auto &listener : g_listeners) listener->stop.store(true);
  for (auto &listener : g_listeners) {
    if (listener->thread) {
      Sys_x_WaitThread(listener->thread, 10);
      Sys_x_CloseThread(listener->thread, 0);
      listener->thread = nullptr;
    }
    Sys_x_CloseSocket(listener->socket);
    listener->socket = SYS_INVALID_SOCKET;
    // Running sessions keep their listener record: wait a bounded time,
    // then leave the record behind rather than free it under them.
    for (int waited = 0; listener->active.load() > 0 && waited < 300; waited += 2)
      Sys_x_Sleep(2);
  }
  for (auto &listener : g_listeners)
    if (listener->active.load() > 0) (void)listener.release();
  g_listeners.clear();
}

void imap_registry_add(ImapSession *s) {
  std::lock_guard<std::mutex> guard(g_sessions_mutex);
  g_imap_sessions.push_back(s);
}

void imap_registry_remove(ImapSession *s) {
  std::lock_guard<std::mutex> guard(g_sessions_mutex);
  g_imap_sessions.remove(s);
}

int imap4_session_count() {
  std::lock_guard<std::mutex> guard(g_sessions_mutex);
  return int(g_imap_sessions.size());
}

// Skips the first start sessions and writes at most *count lines; *count then becomes the number
// written and *total the number registered. A null count writes no lines. The caller frees the
// result with Sys_x_Free.
char *imap4_session_list_text(int start, int *count, int *total) {
  std::string text;
  int written = 0;
  {
    // Held while the lines are formatted, since a session may be destroyed as soon as it is
    // unregistered.
    std::lock_guard<std::mutex> guard(g_sessions_mutex);
    int want = count ? *count : 0;
    int index = 0;
    for (ImapSession *s : g_imap_sessions) {
      if (++index <= start) continue;
      if (written >= want) break;
      char line[1200];
      Sys_x_Snprintf(line, sizeof line, "%llX\t%s\t%s\t%s\r\n", (unsigned long long)s->id,
                     s->ip.c_str(), s->user.c_str(), state_name(s->state));
      text += line;
      ++written;
    }
    if (total) *total = int(g_imap_sessions.size());
  }
  if (count) *count = written;
  char *out = static_cast<char *>(Sys_x_Alloc(text.size() + 1));
  if (!out) return nullptr;
  memcpy(out, text.data(), text.size());
  return out;
}
