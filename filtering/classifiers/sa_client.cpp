// The SA client threads, their slots and the free list.
#include "filtering/classifiers/sa_client.h"

#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLineMax = 512;
// The score of a reply ends at a ";" within its first 126 characters.
constexpr size_t kScoreFieldMax = 126;

SaTimings g_timings;

struct SaSlot {
  int index = 0;
  std::mutex m;
  std::condition_variable cv;
  std::string path;        // the request, copied
  uint64_t number = 0;     // of the request in path
  bool pending = false;    // a request waits for the thread
  std::string reply;
  uint64_t answered = 0;   // the request number reply belongs to
  bool started = false;
  bool dead = false;       // the thread ended
  std::atomic<SysSocket> socket{SYS_INVALID_SOCKET};
  std::thread thread;
};

struct SaPool {
  std::mutex m;
  std::condition_variable cv;
  std::deque<SaSlot *> free;
  std::vector<std::unique_ptr<SaSlot>> slots;
  std::atomic<bool> stop{false};
  std::string server;
  int port = 0;
  std::atomic<uint64_t> next_number{0};
};

std::mutex g_pool_lock;
std::shared_ptr<SaPool> g_pool;

// One connection of a slot's thread.
struct Link {
  Link(SaPool &p, SaSlot &s) : pool(p), slot(s) {}
  SaPool &pool;
  SaSlot &slot;
  std::string ip;
  Channel *channel = nullptr;
  int failures = 0;

  void close() {
    if (!channel) return;
    slot.socket = SYS_INVALID_SOCKET;
    (void)chan_close(channel, 1);
    channel = nullptr;
  }
  // The waiting request, if any, gets text as its reply.
  void answer(const std::string &text, uint64_t number) {
    std::lock_guard<std::mutex> hold(slot.m);
    if (!slot.pending || slot.number != number) return;  // its check gave up
    slot.reply = text;
    slot.answered = number;
    slot.pending = false;
    slot.cv.notify_all();
  }
  void answer_error(const char *text) {
    uint64_t number;
    {
      std::lock_guard<std::mutex> hold(slot.m);
      number = slot.number;
    }
    answer(text, number);
  }
  // Connects and reads the greeting. False without a connection (an error
  // reply went to a waiting request once the failures are above 2); the
  // thread ends when stop is set or dead is marked.
  bool connect() {
    while (!pool.stop) {
      SysSocket s = SYS_INVALID_SOCKET;
      if (net_connect(ip.c_str(), pool.port, SYS_SOCK_STREAM, &s, nullptr, nullptr,
                      g_timings.connect) != 0) {
        if (failures > 2) {
          answer_error("-1;0");
          log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 1202, "fail to connect remote SA server(%s)",
                     ip.c_str());
          return false;
        }
        failures++;
        continue;
      }
      channel = chan_create(s, 4096);
      if (!channel) {
        Sys_x_CloseSocket(s);
        log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 1203, "%s", "fail to attach remote SA socket");
        std::lock_guard<std::mutex> hold(slot.m);
        slot.dead = true;
        return false;
      }
      slot.socket = s;
      if (pool.stop) Sys_x_ShutdownSocket(s);
      char line[kLineMax];
      if (chan_read_line(channel, line, sizeof line, g_timings.greeting, nullptr, nullptr,
                         g_timings.greeting)) {
        failures = 0;
        return true;
      }
      log_module(LOG_MOD_ANTISPAM, 0, LOG_DEBUG, 1204, "Error while reading from %s",
                 pool.server.c_str());
      close();
      if (failures > 2) {
        answer_error("-1;1");
        return false;
      }
      failures++;
    }
    return false;
  }
  bool dead() {
    std::lock_guard<std::mutex> hold(slot.m);
    return slot.dead;
  }
};

std::string doubled_backslashes(const std::string &path) {
  std::string out;
  for (char c : path) {
    out += c;
    if (c == '\\') out += c;
  }
  return out;
}

void client_thread(SaPool *pool, SaSlot *slot) {
  {
    std::lock_guard<std::mutex> hold(slot->m);
    slot->started = true;
    slot->cv.notify_all();
  }
  Link link{*pool, *slot};
  char *ips = ip_text_of_host(pool->server.c_str());
  if (ips) {
    link.ip = ips;
    link.ip = link.ip.substr(0, link.ip.find(','));
  }
  Sys_x_Free(ips);
  if (link.ip.empty()) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 1202, "can't resolve the SA server %s",
               pool->server.c_str());
    {
      std::lock_guard<std::mutex> hold(slot->m);
      slot->dead = true;
      slot->cv.notify_all();
    }
    // A check waiting for a free slot looks again.
    std::lock_guard<std::mutex> hold(pool->m);
    pool->cv.notify_all();
    return;
  }
  (void)link.connect();
  while (!pool->stop && !link.dead()) {
    std::string path;
    uint64_t number = 0;
    bool request;
    {
      std::unique_lock<std::mutex> hold(slot->m);
      // Unconnected the wait has no limit; it is cut into seconds to see the stop.
      int wait = link.channel ? g_timings.idle : 1;
      request = slot->cv.wait_for(hold, std::chrono::seconds(wait),
                                  [&] { return slot->pending || pool->stop.load(); });
      if (pool->stop) break;
      if (request) {
        path = slot->path;
        number = slot->number;
      }
    }
    if (!request) {
      if (!link.channel) continue;
      if (chan_write_line(link.channel, "noop", g_timings.send) > 0) continue;
      link.close();
      if (link.failures < 3) {
        link.failures++;
        (void)link.connect();
      } else {
        link.answer_error("-1;4");
      }
      continue;
    }
    if (link.failures > 2 || !link.channel) {
      link.close();
      if (!link.connect()) continue;
    }
    if (chan_write_line(link.channel, doubled_backslashes(path).c_str(), g_timings.send) <= 0) {
      link.close();
      link.failures++;
      continue;  // reconnects and sends again while the request waits
    }
    char line[kLineMax];
    if (!chan_read_line(link.channel, line, sizeof line, g_timings.reply, nullptr, nullptr,
                        g_timings.reply)) {
      log_module(LOG_MOD_ANTISPAM, 0, LOG_DEBUG, 1214, "Error while reading from %s",
                 pool->server.c_str());
      link.close();
      continue;
    }
    link.answer(line, number);
  }
  link.close();
}

std::shared_ptr<SaPool> pool() {
  std::lock_guard<std::mutex> hold(g_pool_lock);
  return g_pool;
}

bool is_dead(SaSlot *slot) {
  std::lock_guard<std::mutex> hold(slot->m);
  return slot->dead;
}

// A live free slot, taken off the list; null after slot_wait or when no
// slot lives. Dead slots leave the list for good. Lock order: the pool's
// mutex before a slot's.
SaSlot *take_slot(SaPool &p) {
  std::unique_lock<std::mutex> hold(p.m);
  auto until = Clock::now() + std::chrono::seconds(g_timings.slot_wait);
  while (!p.stop) {
    for (auto it = p.free.begin(); it != p.free.end();) {
      if (is_dead(*it)) {
        it = p.free.erase(it);
        continue;
      }
      SaSlot *slot = *it;
      p.free.erase(it);
      return slot;
    }
    bool any_live = false;
    for (auto &s : p.slots) any_live = any_live || !is_dead(s.get());
    if (!any_live) return nullptr;
    if (p.cv.wait_until(hold, until) == std::cv_status::timeout && p.free.empty()) return nullptr;
  }
  return nullptr;
}

void give_back(SaPool &p, SaSlot *slot) {
  std::lock_guard<std::mutex> hold(p.m);
  p.free.push_back(slot);
  p.cv.notify_one();
}

}  // namespace

void sa_client_set_timings(const SaTimings *timings) { g_timings = timings ? *timings : SaTimings{}; }

int sa_clients_start(const char *server, int port, int count) {
  sa_clients_stop();
  auto p = std::make_shared<SaPool>();
  p->server = server ? server : "";
  p->port = port;
  for (int i = 0; i < count; i++) {
    auto slot = std::make_unique<SaSlot>();
    slot->index = i;
    p->free.push_back(slot.get());
    p->slots.push_back(std::move(slot));
  }
  for (auto &slot : p->slots) {
    slot->thread = std::thread(client_thread, p.get(), slot.get());
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 1122, "success to init the %d SA checker",
               slot->index);
  }
  // Checks made right after the start find their slots' threads running.
  for (auto &slot : p->slots) {
    std::unique_lock<std::mutex> hold(slot->m);
    slot->cv.wait_for(hold, std::chrono::seconds(5), [&] { return slot->started; });
  }
  std::lock_guard<std::mutex> hold(g_pool_lock);
  g_pool = std::move(p);
  return 0;
}

void sa_clients_stop() {
  std::shared_ptr<SaPool> p;
  {
    std::lock_guard<std::mutex> hold(g_pool_lock);
    p = std::move(g_pool);
  }
  if (!p) return;
  p->stop = true;
  p->cv.notify_all();
  for (auto &slot : p->slots) {
    {
      std::lock_guard<std::mutex> hold(slot->m);
      slot->cv.notify_all();
    }
    SysSocket s = slot->socket;
    if (s != SYS_INVALID_SOCKET) Sys_x_ShutdownSocket(s);
  }
  for (auto &slot : p->slots)
    if (slot->thread.joinable()) slot->thread.join();
}

namespace {

std::mutex g_start_lock;

// The running clients; with AS_SA_ENABLE and none running (the switch was
// turned on in server.xml after the start) they are started now, once.
std::shared_ptr<SaPool> pool_started_by_config() {
  std::lock_guard<std::mutex> hold(g_start_lock);
  if (std::shared_ptr<SaPool> p = pool()) return p;
  auto cfg = server_config();
  if (!cfg->as.sa_enable || cfg->as.sa_max_threads <= 0) return nullptr;
  (void)sa_clients_start(cfg->as.sa_server.c_str(), cfg->as.sa_port, cfg->as.sa_max_threads);
  return pool();
}

}  // namespace

int sa_module_start() {
  (void)pool_started_by_config();
  return 0;
}

std::string sa_check(const char *path) {
  if (!path) return "";
  std::shared_ptr<SaPool> p = pool();
  if (!p) p = pool_started_by_config();
  if (!p) return "";
  SaSlot *slot = take_slot(*p);
  if (!slot) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_DEBUG, 11160, "%s", "can not wait for SA entry");
    return "";
  }
  std::string reply;
  {
    std::unique_lock<std::mutex> hold(slot->m);
    if (slot->started) {
      uint64_t number = ++p->next_number;
      slot->path = path;
      slot->number = number;
      slot->pending = true;
      slot->cv.notify_all();
      bool done = slot->cv.wait_for(hold, std::chrono::seconds(g_timings.reply_wait), [&] {
        return slot->answered == number || slot->dead || p->stop.load();
      });
      if (done && slot->answered == number) reply = slot->reply;
      else log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 1104, "%s", "can't wait the SA call");
      slot->pending = false;  // a late reply finds nobody waiting
    }
  }
  give_back(*p, slot);
  return reply;
}

float sa_reply_score(const std::string &reply, std::string *description) {
  size_t semi = reply.find(';');
  if (semi == std::string::npos || semi >= kScoreFieldMax) return -1;
  std::string score_text = reply.substr(0, semi);
  char *end = nullptr;
  float score = std::strtof(score_text.c_str(), &end);
  if (score_text.empty() || *end) return -1;
  if (description) *description = reply.substr(semi + 1);
  return score < 0 ? -1 : score;
}
