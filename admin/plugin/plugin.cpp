// The plugin service: call slots, the call queue, and the threads of the
// call and return channels.
//
// A caller (a delivery thread) fills its slot, queues it and waits on the
// slot's state; the call-channel thread writes queued calls, the
// return-channel thread stores results. Every wait is bounded: a lost
// channel answers the waiting calls with 0, and a caller that waited twice
// PLUGINSERVER_TIMEOUT gives up and has both channels made anew.
#include "admin/plugin/plugin.h"

#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

enum SlotState { SLOT_IDLE, SLOT_QUEUED, SLOT_SENT, SLOT_DONE };

struct Slot {
  SlotState state = SLOT_IDLE;
  std::string name, arg1, arg2;
  int result = 0;
};

struct PluginService {
  std::mutex mutex;
  std::condition_variable queued;    // a call waits, or stop
  std::condition_variable answered;  // a slot is done
  std::vector<Slot> slots;
  std::deque<int> queue;
  Channel *call_channel = nullptr;    // published by its thread while connected
  Channel *return_channel = nullptr;
  bool stop = false;
  SysHandle threads[2] = {};
};

// The running service; a caller keeps its own reference while it waits.
std::mutex g_service_mutex;
std::shared_ptr<PluginService> g_service;

std::shared_ptr<PluginService> service() {
  std::lock_guard<std::mutex> lock(g_service_mutex);
  return g_service;
}

int timeout_seconds() { return std::max(1, server_config()->pluginserver.timeout); }

bool has_break(const char *text) { return text && std::strpbrk(text, "\r\n"); }

// Wakes the threads blocked on the channels' sockets (under the mutex).
void shut_channels(PluginService *s) {
  for (Channel *c : {s->call_channel, s->return_channel})
    if (c) Sys_x_ShutdownSocket(chan_socket(c));
}

// Every call still waiting gets 0 (under the mutex).
void wake_all(PluginService *s) {
  for (Slot &slot : s->slots)
    if (slot.state == SLOT_QUEUED || slot.state == SLOT_SENT) {
      slot.result = 0;
      slot.state = SLOT_DONE;
    }
  s->queue.clear();
  s->answered.notify_all();
}

// A pause between failed connects, cut short by the stop.
void pause(PluginService *s, int seconds) {
  std::unique_lock<std::mutex> lock(s->mutex);
  s->queued.wait_for(lock, std::chrono::seconds(seconds), [s] { return s->stop; });
}

void publish(PluginService *s, Channel **where, Channel *channel) {
  std::lock_guard<std::mutex> lock(s->mutex);
  *where = channel;
}

// Writes the six lines of one call; false when one did not go out.
bool write_call(Channel *c, int slot, const Slot &call, int t) {
  std::string number = std::to_string(slot);
  const char *lines[] = {"*", number.c_str(), call.name.c_str(), call.arg1.c_str(),
                         call.arg2.c_str(), "*"};
  for (const char *line : lines)
    if (chan_write_line(c, line, t) < 0) return false;
  return true;
}

// Serves one connected call channel until a write fails or the stop.
void serve_calls(PluginService *s, Channel *c) {
  int t = timeout_seconds();
  bool first = true;
  while (true) {
    std::unique_lock<std::mutex> lock(s->mutex);
    if (!first)
      s->queued.wait_for(lock, std::chrono::seconds(5),
                         [s] { return s->stop || !s->queue.empty(); });
    first = false;
    if (s->stop) return;
    if (s->queue.empty()) {
      lock.unlock();
      if (chan_write_line(c, "**", t) < 0) {
        log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 5004, "fail to send noop to remote server server");
        return;
      }
      continue;
    }
    int number = s->queue.front();
    s->queue.pop_front();
    Slot call = s->slots[number];
    s->slots[number].state = SLOT_SENT;
    lock.unlock();
    if (!write_call(c, number, call, t)) {
      log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 5004,
                 "fail to send command to remote server server");
      std::lock_guard<std::mutex> again(s->mutex);
      if (s->slots[number].state == SLOT_SENT) {
        s->slots[number].result = 0;
        s->slots[number].state = SLOT_DONE;
        s->answered.notify_all();
      }
      return;
    }
    log_module(LOG_MOD_SYSTEM, 0, LOG_DEBUG, 5015, "success to send plugin call(%s)",
               call.name.c_str());
  }
}

// Reads results from one connected return channel until a read fails or
// times out.
void serve_returns(PluginService *s, Channel *c) {
  int t = timeout_seconds();
  char line[256];
  while (true) {
    if (!chan_read_line(c, line, sizeof line, t, nullptr, nullptr, 0)) return;
    if (std::strcmp(line, "**") == 0) continue;
    // A result: the slot, the number and one line more; anything else is
    // read the same way and dropped.
    bool start = line[0] == '*';
    char slot_line[256], result_line[256], end_line[256];
    if (!chan_read_line(c, slot_line, sizeof slot_line, t, nullptr, nullptr, 0) ||
        !chan_read_line(c, result_line, sizeof result_line, t, nullptr, nullptr, 0) ||
        !chan_read_line(c, end_line, sizeof end_line, t, nullptr, nullptr, 0))
      return;
    int number = start && std::isdigit(static_cast<unsigned char>(slot_line[0]))
                     ? std::atoi(slot_line)
                     : -1;
    log_module(LOG_MOD_SYSTEM, 0, LOG_DEBUG, 5014, "success to get plugin call(%d)", number);
    std::lock_guard<std::mutex> lock(s->mutex);
    if (number < 0 || number >= int(s->slots.size())) continue;
    Slot &slot = s->slots[number];
    // Only a call that went out can be answered.
    if (slot.state != SLOT_SENT) continue;
    slot.result = std::atoi(result_line);
    slot.state = SLOT_DONE;
    s->answered.notify_all();
  }
}

// The thread of one channel kind: connect, serve, reconnect; ends at the
// stop or when there is no usable address.
int channel_thread(PluginService *s, int kind) {
  Channel **where = kind == 1 ? &s->call_channel : &s->return_channel;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      if (s->stop) break;
    }
    Channel *c = nullptr;
    int rc = plugin_connect(kind, &c);
    if (rc < 0) {
      // No address is the service switched off; a wrong one is told.
      auto cfg = server_config();
      const std::string &ip = cfg->pluginserver.ip;
      if (!ip.empty() && !ip_is_dotted_quad(ip.c_str()))
        log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 5003,
                   "plugin %s channel ends: no usable plugin server address(%s)",
                   kind == 1 ? "call" : "return", ip.c_str());
      break;
    }
    if (rc > 0) {
      // A refused connect fails at once: wait a moment before the next.
      pause(s, 1);
      continue;
    }
    publish(s, where, c);
    if (kind == 1)
      serve_calls(s, c);
    else
      serve_returns(s, c);
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      *where = nullptr;
      // A lost return channel answers every waiting call: no result can
      // come for them any more.
      if (kind == 2) wake_all(s);
    }
    (void)chan_close(c, 1);
  }
  return 0;
}

int call_thread(void *argument) { return channel_thread(static_cast<PluginService *>(argument), 1); }
int return_thread(void *argument) {
  return channel_thread(static_cast<PluginService *>(argument), 2);
}

}  // namespace

int plugin_connect(int kind, Channel **out) {
  auto cfg = server_config();
  const std::string &ip = cfg->pluginserver.ip;
  if (ip.empty() || !ip_is_dotted_quad(ip.c_str())) return -1;
  int t = timeout_seconds();
  SysSocket socket = SYS_INVALID_SOCKET;
  if (net_connect(ip.c_str(), cfg->pluginserver.port, SYS_SOCK_STREAM, &socket, nullptr, nullptr,
                  t) != 0) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 5000, "fail to connect remote plugin server(%s)",
               ip.c_str());
    return 1;
  }
  log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 5010, "success to connect remote plugin server(%s)",
             ip.c_str());
  Channel *c = chan_create(socket, 4096);
  if (!c) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 5001, "fail to attach remote plugin server socket");
    Sys_x_CloseSocket(socket);
    return -1;
  }
  if (chan_write_line(c, kind == 1 ? "1" : "2", t) < 0) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 5002, "fail to send string to remote server");
    (void)chan_close(c, 1);
    return -1;
  }
  *out = c;
  return 0;
}

int plugin_service_start_slots(int count) {
  std::lock_guard<std::mutex> lock(g_service_mutex);
  if (g_service) return 0;
  auto s = std::make_shared<PluginService>();
  s->slots.resize(std::max(1, count));
  log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 5100, "starting plugin process service");
  s->threads[0] = Sys_x_CreateThread(call_thread, s.get());
  log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 5101, "starting plugin return service");
  s->threads[1] = Sys_x_CreateThread(return_thread, s.get());
  g_service = s;
  if (!s->threads[0] || !s->threads[1]) return -1;
  return 0;
}

int plugin_service_start() {
  int threads = server_config()->sendmail.max_threads;
  return plugin_service_start_slots(std::clamp(threads > 0 ? threads : 32, 1, 1024));
}

void plugin_service_stop() {
  std::shared_ptr<PluginService> s;
  {
    std::lock_guard<std::mutex> lock(g_service_mutex);
    s.swap(g_service);
  }
  if (!s) return;
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    s->stop = true;
    shut_channels(s.get());
    wake_all(s.get());
    s->queued.notify_all();
  }
  bool ended = true;
  for (SysHandle t : s->threads) {
    if (!t) continue;
    if (Sys_x_WaitThread(t, 10) != 0) ended = false;
    (void)Sys_x_CloseThread(t, 1);
  }
  // A thread that did not end still reads the record: it is kept.
  static std::vector<std::shared_ptr<PluginService>> kept;
  if (!ended) kept.push_back(s);
}

int plugin_call(int slot, const char *name, const char *arg1, const char *arg2) {
  std::shared_ptr<PluginService> s = service();
  if (!s || slot < 0 || slot >= int(s->slots.size()) || !name) return 0;
  log_module(LOG_MOD_SYSTEM, 0, LOG_DEBUG, 5011, "start to push plugin call(%s) to process queue",
             name);
  // A line break would end a line of the call early and shift the rest.
  if (has_break(name) || has_break(arg1) || has_break(arg2)) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 5111, "plugin call(%s) refused: line break in a field",
               name);
    return 0;
  }
  std::unique_lock<std::mutex> lock(s->mutex);
  if (!s->call_channel || !s->return_channel) return 0;
  Slot &call = s->slots[slot];
  call.name = name;
  call.arg1 = arg1 ? arg1 : "";
  call.arg2 = arg2 ? arg2 : "";
  call.result = 0;
  call.state = SLOT_QUEUED;
  s->queue.push_back(slot);
  s->queued.notify_all();
  log_module(LOG_MOD_SYSTEM, 0, LOG_DEBUG, 5012, "success to push plugin call(%s,%d) to process queue",
             name, slot);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2 * timeout_seconds());
  bool done = s->answered.wait_until(lock, deadline, [&] { return call.state == SLOT_DONE; });
  int result = call.result;
  if (!done) {
    // No answer in time: the call is dropped and both channels are made
    // anew, so a late answer cannot be taken for a later call's.
    s->queue.erase(std::remove(s->queue.begin(), s->queue.end(), slot), s->queue.end());
    shut_channels(s.get());
    result = 0;
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 5110, "fail to get plugin call(%s) return", name);
  } else {
    log_module(LOG_MOD_SYSTEM, 0, LOG_DEBUG, 5013, "success to get plugin call(%s) return", name);
  }
  call.state = SLOT_IDLE;
  return result;
}
