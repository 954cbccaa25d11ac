// The POP3 listeners, the worker pool that runs the sessions, and the
// registry of active sessions.
//
// A listener accepts, applies the per-IP limits (CAFC, CAC) and network
// control in that order, and hands the socket to the pool. What a refused
// connection took is given back before its socket closes; a dispatched job
// keeps it and its worker gives it back when the session ends.
#include "access/pop3/pop3.h"

#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "access/pop3/pop3_private.h"
#include "core/cac.h"
#include "core/netctl.h"
#include "core/server.h"
#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/dir_purge.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/sys/threadpool.h"
#include "foundation/sys/unique_id.h"

namespace {

// What a worker needs to run one connection and to give back afterwards. The accepting thread owns
// it until the pool takes it, then the worker does.
struct Pop3Job {
  SysSocket socket;
  Pop3Listener *listener;
  std::string ip;
  NetctlHold ip_hold;  // kind 4
  // Remembered per job instead of read from the configuration again, since the limit may be
  // switched on or off while the session runs.
  bool cac_counted;
};

ThreadPool g_pop3_pool{};
// Guards g_listeners. pop3_module_stop holds it while taking g_sessions_mutex, so code that needs
// both must lock in that order.
std::mutex g_listeners_mutex;
std::vector<std::unique_ptr<Pop3Listener>> g_listeners;

// `g_pop3_sessions`.
std::mutex g_sessions_mutex;
// Holds plain pointers to sessions that live on their workers' stacks. An entry is valid only
// until pop3_registry_remove, so it is used only under the mutex.
std::list<Pop3Session *> g_pop3_sessions;

const char *state_name(int state) {
  static const char *const kNames[] = {"Init", "User", "Logged", "Exit"};
  return state >= 0 && state <= 3 ? kNames[state] : "Init";
}

// A null text closes the connection without a reply.
void refuse(SysSocket socket, const char *text) {
  if (text) Sys_x_SendAll(socket, text, int(strlen(text)), 5);
  Sys_x_CloseSocket(socket);
}

// Runs one connection from start to end. Whether the channel, the handshake or the session fails,
// control falls through to the releases at the bottom, so each job gives back what it took exactly
// once.
void pop3_pool_worker(void *argument) {
  std::unique_ptr<Pop3Job> job(static_cast<Pop3Job *>(argument));
  auto config = server_config();
  Channel *channel = chan_create(job->socket, 4096);
  if (channel) {
    chan_set_peer(channel, job->ip.c_str());
    bool ok = true;
    // On a TLS listener the handshake comes before the greeting; if it fails no session is built.
    if (job->listener->address.tls &&
        chan_start_tls(nullptr, channel, config->pop3.std_timeout, 1) != 0) {
      log_module(LOG_MOD_POP3, 0, LOG_MESSAGE, 0, "TLS handshake with [%s] failed",
                 job->ip.c_str());
      ok = false;
    }
    if (ok) {
      Pop3Session session;
      session.channel = channel;
      session.config = config;
      session.listener = job->listener;
      session.ip = job->ip;
      session.ip_number = Sys_x_InetAddr(job->ip.c_str());
      pop3_session(session);
    }
  }
  if (job->cac_counted) cac_release(cac_pop3(), job->ip.c_str());
  // Exactly one branch runs: the bare socket is closed directly only when no channel was made for
  // it.
  if (channel)
    chan_close(channel, 1);
  else
    Sys_x_CloseSocket(job->socket);
  netctl_release(netctl_pop3(), &job->ip_hold);
  // Must stay last. Once the count is 0, pop3_module_stop may free the listener, so nothing after
  // this line may touch it.
  job->listener->active.fetch_sub(1);
}

// Takes one accepted socket through the checks and to the pool.
void pop3_accept_one(Pop3Listener *listener, SysSocket socket, const char *ip) {
  auto config = server_config();
  // A limit of 0 or less switches the check off, and the counter is then not touched.
  if (config->pop3.max_access_freq > 0 &&
      cafc_hit(cafc_pop3(), ip, config->pop3.max_access_freq) != 0) {
    refuse(socket, pop3_reply::kBlocked);
    return;
  }
  bool counted = false;
  if (config->pop3.max_cur_access > 0) {
    if (cac_acquire(cac_pop3(), ip, config->pop3.max_cur_access) != 0) {
      refuse(socket, pop3_reply::kBlocked);
      return;
    }
    counted = true;
  }
  // Built before the network check because that check writes its hold into the job.
  auto job = std::make_unique<Pop3Job>();
  job->socket = socket;
  job->listener = listener;
  job->ip = ip;
  job->cac_counted = counted;
  if (netctl_check(netctl_pop3(), ip, "", NETCTL_IP, &job->ip_hold) != NETCTL_ALLOWED) {
    if (counted) cac_release(cac_pop3(), ip);
    refuse(socket, nullptr);
    return;
  }
  // Raised before the dispatch, as a worker can finish the job before the call returns. Counting
  // afterwards could let the stop code see 0 while a session still uses the listener.
  listener->active.fetch_add(1);
  int answer = threadpool_dispatch(&g_pop3_pool, job.get());
  if (answer == THREADPOOL_TAKEN) {
    // The worker owns the job now and may have deleted it already, so the pointer is dropped
    // without being read.
    job.release();
    return;
  }
  // The pool did not take the job, so the steps above are undone here and the client gets a busy
  // text that depends on the reason.
  listener->active.fetch_sub(1);
  if (counted) cac_release(cac_pop3(), ip);
  netctl_release(netctl_pop3(), &job->ip_hold);
  refuse(socket, answer == THREADPOOL_LOCK_FAILED ? pop3_reply::kBusy1 : pop3_reply::kBusy2);
}

int pop3_listener_thread(void *argument) {
  auto *listener = static_cast<Pop3Listener *>(argument);
  char name[96];
  Sys_x_Snprintf(name, sizeof name, "%s", POP3_BANNER);
  log_module(LOG_MOD_POP3, 0, LOG_MESSAGE, 304, "%s started", name);
  NetBackoff backoff;
  while (!listener->stop.load() && !server_service_stop(SERVER_STOP_POP3)) {
    SysSockAddr peer{};
    // The short timeout brings the loop back to both stop conditions even when nobody connects.
    SysSocket socket = Sys_x_AcceptTimeout(listener->socket, &peer, 1);
    if (socket == SYS_INVALID_SOCKET) {
      // pop3_module_stop sets the flag before it shuts the socket down, so an accept woken that
      // way leaves here and is not counted as an accept failure.
      if (listener->stop.load()) break;
      // Out of descriptors, say: pause, growing to a second, and log once.
      net_backoff_accept_result(&backoff, err_get(), LOG_MOD_POP3);
      continue;
    }
    net_backoff_accept_result(&backoff, 0, LOG_MOD_POP3);
    char ip[SYS_ADDR_TEXT_SIZE];
    Sys_x_SockAddrToText(&peer, ip);
    pop3_accept_one(listener, socket, ip);
  }
  log_module(LOG_MOD_POP3, 0, LOG_MESSAGE, 304, "%s stopped", name);
  return 0;
}

// Setting bit 0x20 folds case: 'A' is 0x41 and becomes 0x61, which is 'a'. Thus "ALL" and "All"
// match too.
bool str_is_all(const std::string &text) {
  return text.size() == 3 && (text[0] | 0x20) == 'a' && (text[1] | 0x20) == 'l' &&
         (text[2] | 0x20) == 'l';
}

// Opens the listening socket of one address; 0 or the error.
int pop3_listen(Pop3Listener *listener, int backlog) {
  const std::string &text = listener->address.address;
  uint32_t number = 0;
  if (str_is_all(text)) {
    // Address 0 binds to every local IPv4 interface.
    number = 0;
  } else {
    number = Sys_x_InetAddr(text.c_str());
    if (number == 0xFFFFFFFFu) {
      log_module(LOG_MOD_POP3, 0, LOG_ERROR, 303, "the bind address(%s) is error format",
                 text.c_str());
      err_set(ERR_INVALID_SERVER_ADDRESS, text.c_str());
      return ERR_INVALID_SERVER_ADDRESS;
    }
  }
  SysSocket socket = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  if (socket == SYS_INVALID_SOCKET) return err_get();
  SysSockAddr address{};
  // The port is passed with its two bytes swapped: 110 is 0x006E and becomes 0x6E00.
  Sys_x_MakeSockAddr(&address, SYS_AF_INET, number,
                     uint16_t(((listener->address.port & 0xFF) << 8) |
                              ((listener->address.port >> 8) & 0xFF)));
  // A backlog of 0 or less becomes 64. On failure the socket is closed here and listener->socket
  // is not set, so the caller has nothing to close.
  if (Sys_x_Bind(socket, &address) != 0 || Sys_x_Listen(socket, backlog > 0 ? backlog : 64) != 0) {
    Sys_x_CloseSocket(socket);
    err_set(ERR_SOCKET_BIND, text.c_str());
    return ERR_SOCKET_BIND;
  }
  listener->socket = socket;
  return 0;
}

}  // namespace

// Makes the parent directory first when it is missing too. A directory that already exists is
// purged instead, so entries from an earlier run do not stay behind.
int pop3_lock_dir_create() {
  std::string dir = std::string(server_root_dir()) + "locks/pop3";
  if (!Sys_x_IsDir(dir.c_str())) {
    std::string locks = std::string(server_root_dir()) + "locks";
    if (!Sys_x_IsDir(locks.c_str()) && Sys_x_MakeDir(locks.c_str()) != 0) return err_get();
    return Sys_x_MakeDir(dir.c_str());
  }
  return dir_purge_at(server_root_dir(), "locks/pop3");
}

int pop3_module_start() {
  int rc = pop3_lock_dir_create();
  if (rc < 0) return rc;
  auto config = server_config();
  // A pool that is already running is kept as it is; its thread count is then changed through
  // pop3_module_resize_pool.
  if (!g_pop3_pool.started && threadpool_init(&g_pop3_pool, config->pop3.max_threads,
                                              pop3_pool_worker) != 0) {
    err_set(ERR_BEGIN_THREAD, "pop3 pool");
    return ERR_BEGIN_THREAD;
  }
  // POP3_PORT replaces the list with one listener on every address; an
  // empty list without it starts no listener.
  std::vector<ListenerAddress> addresses = config->pop3_listeners;
  if (config->pop3_port_key)
    addresses = {ListenerAddress{"all", config->pop3.port > 0 ? config->pop3.port : 110, false}};
  std::unique_lock<std::mutex> guard(g_listeners_mutex);
  for (const ListenerAddress &address : addresses) {
    // Each record has its own allocation because its thread and jobs keep its address, which must
    // not move when the vector grows.
    auto listener = std::make_unique<Pop3Listener>();
    listener->address = address;
    if (listener->address.port <= 0) listener->address.port = 110;
    rc = pop3_listen(listener.get(), config->pop3.listen_size);
    if (rc == 0) {
      // The thread starts before its record is in g_listeners. The mutex held here keeps
      // pop3_module_stop out until the record has been added.
      listener->thread = Sys_x_CreateThread(pop3_listener_thread, listener.get());
      if (!listener->thread) {
        Sys_x_CloseSocket(listener->socket);
        (void)err_set(ERR_BEGIN_THREAD, "pop3 listener");
        rc = ERR_BEGIN_THREAD;
      }
    }
    if (rc != 0) {
      // pop3_module_stop locks the same mutex, which is not recursive, so it has to be free first.
      // The failed listener is not in the list and is freed on return.
      guard.unlock();
      pop3_module_stop();  // the listeners that did start
      return rc;
    }
    g_listeners.push_back(std::move(listener));
  }
  return 0;
}

void pop3_module_resize_pool(int count) { (void)threadpool_resize(&g_pop3_pool, count); }

// Shuts down in stages: no new connections, then the running sessions, then the pool, then the
// listener records that the jobs point to. Freeing the records earlier would leave workers with
// dangling pointers.
void pop3_module_stop() {
  std::lock_guard<std::mutex> guard(g_listeners_mutex);
  // All listeners are told to stop before the first one is waited for, so they wind down side by
  // side.
  for (auto &listener : g_listeners) {
    listener->stop.store(true);
    // The accept wait ends at once instead of after its round.
    Sys_x_ShutdownSocket(listener->socket);
  }
  for (auto &listener : g_listeners) {
    if (listener->thread) {
      Sys_x_WaitThread(listener->thread, 10);
      Sys_x_CloseThread(listener->thread, 0);
      listener->thread = nullptr;
    }
    Sys_x_CloseSocket(listener->socket);
    listener->socket = SYS_INVALID_SOCKET;
  }
  // Sessions waiting for their clients end at once; the pool's workers are
  // joined after their sessions.
  {
    // Removal needs this mutex, so no session can vanish during the loop. The scope must close
    // before the pool is destroyed, because workers take the mutex to unregister. The sockets are
    // only shut down; the workers still close them.
    std::lock_guard<std::mutex> sessions(g_sessions_mutex);
    for (Pop3Session *s : g_pop3_sessions) Sys_x_ShutdownSocket(chan_socket(s->channel));
  }
  if (g_pop3_pool.started) threadpool_destroy(&g_pop3_pool);
  for (auto &listener : g_listeners) {
    // Sessions still running keep their listener record: wait a bounded
    // time for them, then leave the record behind rather than free it.
    for (int waited = 0; listener->active.load() > 0 && waited < 300; waited += 2)
      Sys_x_Sleep(2);
  }
  std::vector<std::unique_ptr<Pop3Listener>> kept;
  for (auto &listener : g_listeners)
    if (listener->active.load() > 0) kept.push_back(std::move(listener));
  // Gives up ownership, so clear() frees only idle records and a late worker can still lower the
  // count in its own.
  for (auto &listener : kept) listener.release();
  g_listeners.clear();
}

// The caller must remove the session before the object is destroyed.
void pop3_registry_add(Pop3Session *s) {
  std::lock_guard<std::mutex> guard(g_sessions_mutex);
  g_pop3_sessions.push_back(s);
}

void pop3_registry_remove(Pop3Session *s) {
  std::lock_guard<std::mutex> guard(g_sessions_mutex);
  g_pop3_sessions.remove(s);
}

int pop3_session_count() {
  std::lock_guard<std::mutex> guard(g_sessions_mutex);
  return int(g_pop3_sessions.size());
}

// Skips the first start sessions and lists up to *count of the rest. With three sessions, start 1
// and *count 5, it returns two lines and sets *count to 2 and *total to 3. A null count lists
// none. The caller frees the result with Sys_x_Free.
char *pop3_session_list_text(int start, int *count, int *total) {
  std::string text;
  int written = 0;
  {
    std::lock_guard<std::mutex> guard(g_sessions_mutex);
    int want = count ? *count : 0;
    int index = 0;
    for (Pop3Session *s : g_pop3_sessions) {
      ++index;
      if (index <= start) continue;
      if (written >= want) break;
      char line[1200];
      Sys_x_Snprintf(line, sizeof line, "%llX\t%s\t%s@%s\t%s\r\n",
                     (unsigned long long)s->id, s->ip.c_str(), s->user.c_str(),
                     s->domain.c_str(), state_name(s->state));
      text += line;
      ++written;
    }
    if (total) *total = int(g_pop3_sessions.size());
  }
  if (count) *count = written;
  char *out = static_cast<char *>(Sys_x_Alloc(text.size() + 1));
  if (!out) return nullptr;
  memcpy(out, text.data(), text.size());
  return out;
}
