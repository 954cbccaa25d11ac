// The tcpserver forwarder: the call queue and its thread.
//
// A call whose write failed is kept and written first after the next
// connect, before older queued calls. The queue is bounded: with the
// receiver away for long, the newest calls past the bound are dropped and
// logged rather than letting memory grow without end.
#include "admin/plugin/tcpserver.h"

#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace {

struct TcpCall {
  int number;
  std::string text;
};

struct Forwarder {
  std::mutex mutex;
  std::condition_variable wake;  // a call came, or stop
  std::deque<TcpCall> queue;
  std::optional<TcpCall> kept;   // the call whose write failed
  Channel *channel = nullptr;    // while connected
  bool running = false;          // the thread runs
  bool stop = false;
  SysHandle thread = nullptr;
};

Forwarder &forwarder() {
  static Forwarder f;
  return f;
}

int write_timeout() { return std::max(1, server_config()->tcpserver.timeout); }

std::string line_of(const TcpCall &call) { return "*" + std::to_string(call.number) + "\t" + call.text; }

// Waits up to seconds for the stop; true when it came.
bool pause(Forwarder &f, int seconds) {
  std::unique_lock<std::mutex> lock(f.mutex);
  return f.wake.wait_for(lock, std::chrono::seconds(seconds), [&f] { return f.stop; });
}

// True when the receiver has closed or reset the connection. The receiver
// sends nothing, so whatever is readable is dropped; an end of stream or an
// error means it went away. A write into a connection the peer has closed
// still succeeds once, locally, and its call would be lost: this is asked
// before each write, so such a call is kept for the next connection.
bool receiver_gone(Channel *c) {
  char junk[512];
  for (int round = 0; round < 16; round++) {
    int n = Sys_x_RecvTimeout(chan_socket(c), junk, sizeof junk, 0);
    if (n == ERR_TIMEOUT) return false;
    if (n <= 0) return true;
  }
  return false;
}

// Writes calls (or "**") on one connection until a write fails or the stop.
void serve(Forwarder &f, Channel *c) {
  bool first = true;
  while (true) {
    std::unique_lock<std::mutex> lock(f.mutex);
    if (!first)
      f.wake.wait_for(lock, std::chrono::seconds(5),
                      [&f] { return f.stop || f.kept || !f.queue.empty(); });
    first = false;
    if (f.stop) return;
    std::optional<TcpCall> call;
    if (f.kept) {
      call.swap(f.kept);
    } else if (!f.queue.empty()) {
      call = std::move(f.queue.front());
      f.queue.pop_front();
    }
    lock.unlock();
    bool gone = receiver_gone(c);
    if (!call) {
      if (gone || chan_write_line(c, "**", write_timeout()) < 0) {
        log_module(LOG_MOD_TCPSERVER, 0, LOG_ERROR, 15004,
                   "fail to send noop to remote tcpserver server");
        return;
      }
      continue;
    }
    if (gone || chan_write_line(c, line_of(*call).c_str(), write_timeout()) < 0) {
      log_module(LOG_MOD_TCPSERVER, 0, LOG_ERROR, 15004,
                 "fail to send command to remote tcpserver server");
      std::lock_guard<std::mutex> again(f.mutex);
      f.kept = std::move(call);
      return;
    }
    log_module(LOG_MOD_TCPSERVER, 0, LOG_LOWLEVEL, 15015, "success to send tcpserver call(%s)",
               call->text.c_str());
  }
}

int forwarder_thread(void *) {
  Forwarder &f = forwarder();
  bool told = false;  // the unusable address was logged
  while (true) {
    {
      std::lock_guard<std::mutex> lock(f.mutex);
      if (f.stop) break;
    }
    Channel *c = nullptr;
    int rc = tcpserver_connect(&c);
    if (rc < 0) {
      auto cfg = server_config();
      const std::string &ip = cfg->tcpserver.ip;
      std::unique_lock<std::mutex> lock(f.mutex);
      if (f.kept)
        log_module(LOG_MOD_TCPSERVER, 0, LOG_ERROR, 15013,
                   "tcpserver call(%d,%s) dropped: no usable tcpserver address(%s)",
                   f.kept->number, f.kept->text.c_str(), ip.c_str());
      f.kept.reset();
      // Switched off with nothing to connect to: the forwarder ends, and a
      // push after the setting comes back starts it again.
      if (!cfg->tcpserver.enable) break;
      lock.unlock();
      if (!told && (ip.empty() || !ip_is_dotted_quad(ip.c_str())))
        log_module(LOG_MOD_TCPSERVER, 0, LOG_ERROR, 15003,
                   "no usable tcpserver address(%s): calls wait in the queue", ip.c_str());
      told = true;
      if (pause(f, 5)) break;
      continue;
    }
    if (rc > 0) {
      if (pause(f, 5)) break;
      continue;
    }
    told = false;
    {
      std::lock_guard<std::mutex> lock(f.mutex);
      f.channel = c;
    }
    serve(f, c);
    {
      std::lock_guard<std::mutex> lock(f.mutex);
      f.channel = nullptr;
    }
    (void)chan_close(c, 1);
    if (pause(f, 5)) break;
  }
  std::lock_guard<std::mutex> lock(f.mutex);
  f.running = false;
  return 0;
}

// Starts the thread (under the mutex); the handle of an ended one is
// closed first.
void start_locked(Forwarder &f) {
  if (f.running) return;
  if (f.thread) {
    // It set running off under this mutex and is only returning now.
    (void)Sys_x_WaitThread(f.thread, 5);
    (void)Sys_x_CloseThread(f.thread, 0);
    f.thread = nullptr;
  }
  f.stop = false;
  f.running = true;
  f.thread = Sys_x_CreateThread(forwarder_thread, nullptr);
  if (!f.thread) {
    f.running = false;
    log_module(LOG_MOD_TCPSERVER, 0, LOG_ERROR, 15101, "fail to start tcpserver process service");
  }
}

}  // namespace

int tcpserver_connect(Channel **out) {
  auto cfg = server_config();
  const std::string &ip = cfg->tcpserver.ip;
  if (ip.empty() || !ip_is_dotted_quad(ip.c_str())) return -1;
  int port = cfg->tcpserver.port;
  SysSocket socket = SYS_INVALID_SOCKET;
  if (net_connect(ip.c_str(), port, SYS_SOCK_STREAM, &socket, nullptr, nullptr,
                  std::max(1, cfg->tcpserver.timeout)) != 0) {
    log_module(LOG_MOD_TCPSERVER, 0, LOG_ERROR, 15000, "fail to connect remote tcpserver server(%s:%d)",
               ip.c_str(), port);
    return 1;
  }
  log_module(LOG_MOD_TCPSERVER, 0, LOG_MESSAGE, 15010,
             "success to connect remote tcpserver server(%s:%d) %d", ip.c_str(), port,
             int(socket));
  Channel *c = chan_create(socket, 4096);
  if (!c) {
    log_module(LOG_MOD_TCPSERVER, 0, LOG_ERROR, 15001, "fail to attach remote tcpserver server socket");
    Sys_x_CloseSocket(socket);
    return -1;
  }
  *out = c;
  return 0;
}

int tcpserver_service_start() {
  log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 15100, "starting tcpserver process service x");
  if (!server_config()->tcpserver.enable) return 0;
  Forwarder &f = forwarder();
  std::lock_guard<std::mutex> lock(f.mutex);
  start_locked(f);
  return 0;
}

void tcpserver_service_stop() {
  Forwarder &f = forwarder();
  SysHandle thread;
  {
    std::lock_guard<std::mutex> lock(f.mutex);
    f.stop = true;
    if (f.channel) Sys_x_ShutdownSocket(chan_socket(f.channel));
    f.wake.notify_all();
    thread = f.thread;
    f.thread = nullptr;
  }
  if (thread) {
    (void)Sys_x_WaitThread(thread, 10);
    (void)Sys_x_CloseThread(thread, 1);
  }
  std::lock_guard<std::mutex> lock(f.mutex);
  size_t left = f.queue.size() + (f.kept ? 1 : 0);
  if (left)
    log_module(LOG_MOD_TCPSERVER, 0, LOG_MESSAGE, 15102,
               "tcpserver process service stopped with %d calls not sent", int(left));
  f.queue.clear();
  f.kept.reset();
}

int tcpserver_push_call(int number, const char *text) {
  if (!server_config()->tcpserver.enable) return 0;
  std::string line = text ? text : "";
  // One call is one line: a break inside would start another.
  std::replace(line.begin(), line.end(), '\r', ' ');
  std::replace(line.begin(), line.end(), '\n', ' ');
  log_module(LOG_MOD_TCPSERVER, 0, LOG_DEBUG, 15011,
             "start to push tcpserver call(%d,%s) to process queue", number, line.c_str());
  Forwarder &f = forwarder();
  std::lock_guard<std::mutex> lock(f.mutex);
  if (f.stop && !f.running && !f.thread) return 0;
  if (int(f.queue.size()) >= TCPSERVER_QUEUE_LIMIT) {
    log_module(LOG_MOD_TCPSERVER, 0, LOG_ERROR, 15013,
               "tcpserver call(%d,%s) dropped: %d calls are waiting", number, line.c_str(),
               TCPSERVER_QUEUE_LIMIT);
    return 0;
  }
  start_locked(f);
  f.queue.push_back(TcpCall{number, line});
  f.wake.notify_all();
  log_module(LOG_MOD_TCPSERVER, 0, LOG_DEBUG, 15012,
             "success to push tcpserver call(%d,%s) to process queue", number, line.c_str());
  return 0;
}

void tcpserver_notice(int number, const char *text) { (void)tcpserver_push_call(number, text); }

int tcpserver_queued() {
  Forwarder &f = forwarder();
  std::lock_guard<std::mutex> lock(f.mutex);
  return int(f.queue.size()) + (f.kept ? 1 : 0);
}
