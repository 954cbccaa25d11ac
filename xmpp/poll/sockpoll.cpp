// The poller thread and its hand-over to the worker pool.
//
// Each pass, under the mutex, closes the entries marked for closing, moves
// the pending ones to the watched list and lists the idle ones; then, with
// the mutex released, one poll waits up to a second on them and on the
// wake-up socket, which adding a socket and giving one back write to, so a
// change is seen at once instead of at the end of the wait.
#include "xmpp/poll/sockpoll.h"

#include <atomic>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/threadpool.h"

struct SocketPoller {
  std::mutex mutex;
  std::unordered_map<SysSocket, PolledSocket *> by_socket;
  std::vector<PolledSocket *> pending;
  std::vector<PolledSocket *> entries;
  int busy = 0;
  ThreadPool pool{};
  SockPollRead read = nullptr;
  SysSocket wake[2] = {SYS_INVALID_SOCKET, SYS_INVALID_SOCKET};
  SysHandle thread = nullptr;
  std::atomic<bool> stop{false};
  bool started = false;
};

namespace {

// How long a pass waits when a readable socket found no free worker.
inline constexpr int kNoWorkerPauseMs = 20;

void wake(SocketPoller *p) {
  if (p->wake[1] != SYS_INVALID_SOCKET) (void)Sys_x_Send(p->wake[1], "w", 1);
}

void drain_wake(SocketPoller *p) {
  char buffer[256];
  for (int i = 0; i < 64 && Sys_x_Recv(p->wake[0], buffer, sizeof buffer) > 0; ++i) {
  }
}

void worker_job(void *argument) {
  auto *entry = static_cast<PolledSocket *>(argument);
  SocketPoller *p = entry->poller;
  p->read(entry);
  sockpoll_set_busy(p, entry, 0);
}

// Under the mutex: closes the marked entries, watches the pending ones and
// lists the idle ones.
void prepare_pass(SocketPoller *p, std::vector<PolledSocket *> &idle) {
  std::vector<PolledSocket *> kept;
  kept.reserve(p->entries.size());
  for (PolledSocket *entry : p->entries) {
    if (entry->state != POLLED_CLOSE) {
      kept.push_back(entry);
      continue;
    }
    p->by_socket.erase(entry->socket);
    Sys_x_CloseSocket(entry->socket);
    delete entry;
  }
  p->entries.swap(kept);
  for (PolledSocket *entry : p->pending) {
    if (entry->state == POLLED_PENDING) entry->state = POLLED_IDLE;
    p->entries.push_back(entry);
  }
  p->pending.clear();
  idle.clear();
  for (PolledSocket *entry : p->entries)
    if (entry->state == POLLED_IDLE) idle.push_back(entry);
}

// Hands one readable entry to a worker; false when none took it.
bool hand_over(SocketPoller *p, PolledSocket *entry) {
  {
    std::lock_guard<std::mutex> guard(p->mutex);
    if (entry->state != POLLED_IDLE) return true;
    entry->state = POLLED_BUSY;
    p->busy++;
  }
  if (threadpool_dispatch(&p->pool, entry) == THREADPOOL_TAKEN) return true;
  std::lock_guard<std::mutex> guard(p->mutex);
  entry->state = entry->close_requested ? POLLED_CLOSE : POLLED_IDLE;
  if (p->busy > 0) p->busy--;
  return false;
}

void run_pass(SocketPoller *p, std::vector<PolledSocket *> &idle,
              std::vector<SysPollItem> &items) {
  {
    std::lock_guard<std::mutex> guard(p->mutex);
    prepare_pass(p, idle);
  }
  items.clear();
  items.push_back(SysPollItem{p->wake[0], SYS_POLL_IN, 0});
  for (PolledSocket *entry : idle) items.push_back(SysPollItem{entry->socket, SYS_POLL_IN, 0});
  int ready = Sys_x_SelectTimeout(items.data(), int(items.size()), 1);
  if (ready <= 0) return;
  if (items[0].ready) drain_wake(p);
  bool refused = false;
  for (size_t i = 1; i < items.size(); ++i)
    if (items[i].ready & (SYS_POLL_IN | SYS_POLL_ERR | SYS_POLL_HUP))
      refused |= !hand_over(p, idle[i - 1]);
  // Level-triggered: a refused socket is ready again at once.
  if (refused) Sys_x_SleepMs(kNoWorkerPauseMs);
}

int poller_thread(void *argument) {
  auto *p = static_cast<SocketPoller *>(argument);
  std::vector<PolledSocket *> idle;
  std::vector<SysPollItem> items;
  while (!p->stop.load()) run_pass(p, idle, items);
  return 0;
}

void close_all(SocketPoller *p) {
  std::lock_guard<std::mutex> guard(p->mutex);
  for (auto *list : {&p->entries, &p->pending}) {
    for (PolledSocket *entry : *list) {
      Sys_x_CloseSocket(entry->socket);
      delete entry;
    }
    list->clear();
  }
  p->by_socket.clear();
  p->busy = 0;
}

}  // namespace

SocketPoller *sockpoll_construct() {
  auto *p = new (std::nothrow) SocketPoller();
  if (p) threadpool_clear(&p->pool);
  return p;
}

void sockpoll_destroy(SocketPoller *p) {
  if (!p) return;
  sockpoll_stop(p);
  close_all(p);
  delete p;
}

SocketPoller *socket_poller() {
  static SocketPoller *poller = sockpoll_construct();
  return poller;
}

int sockpoll_start(SocketPoller *p, int workers, SockPollRead read) {
  if (p->started) return 0;
  p->read = read;
  p->stop.store(false);
  int rc = Sys_x_SocketPair(p->wake);
  if (rc != 0) return rc;
  if (threadpool_init(&p->pool, workers, worker_job) != 0) {
    Sys_x_CloseSocket(p->wake[0]);
    Sys_x_CloseSocket(p->wake[1]);
    p->wake[0] = p->wake[1] = SYS_INVALID_SOCKET;
    return err_fail(ERR_BEGIN_THREAD, "socket poller pool");
  }
  p->thread = Sys_x_CreateThread(poller_thread, p);
  if (!p->thread) {
    threadpool_destroy(&p->pool);
    Sys_x_CloseSocket(p->wake[0]);
    Sys_x_CloseSocket(p->wake[1]);
    p->wake[0] = p->wake[1] = SYS_INVALID_SOCKET;
    return err_fail(ERR_BEGIN_THREAD, "socket poller");
  }
  p->started = true;
  return 0;
}

void sockpoll_stop(SocketPoller *p) {
  if (!p || !p->started) return;
  p->stop.store(true);
  wake(p);
  (void)Sys_x_WaitThread(p->thread, 10);  // a pass waits at most a second
  Sys_x_CloseThread(p->thread, 0);
  p->thread = nullptr;
  // Sockets held by workers are shut so that their reads end now.
  {
    std::lock_guard<std::mutex> guard(p->mutex);
    for (PolledSocket *entry : p->entries)
      if (entry->state == POLLED_BUSY) Sys_x_ShutdownSocket(entry->socket);
  }
  threadpool_destroy(&p->pool);
  threadpool_clear(&p->pool);
  Sys_x_CloseSocket(p->wake[0]);
  Sys_x_CloseSocket(p->wake[1]);
  p->wake[0] = p->wake[1] = SYS_INVALID_SOCKET;
  p->started = false;
}

int sockpoll_add(SocketPoller *p, SysSocket socket) {
  auto *entry = new (std::nothrow) PolledSocket{socket, POLLED_PENDING, 0, false, p};
  if (!entry) {
    return err_fail(ERR_MEMORY, "polled socket");
  }
  {
    std::lock_guard<std::mutex> guard(p->mutex);
    try {
      p->pending.push_back(entry);
      p->by_socket[socket] = entry;
    } catch (...) {
      if (!p->pending.empty() && p->pending.back() == entry) p->pending.pop_back();
      delete entry;
      return err_fail(ERR_MEMORY, "polled socket");
    }
  }
  wake(p);
  return 0;
}

void sockpoll_mark_close(SocketPoller *p, SysSocket socket) {
  {
    std::lock_guard<std::mutex> guard(p->mutex);
    auto it = p->by_socket.find(socket);
    if (it == p->by_socket.end()) return;
    PolledSocket *entry = it->second;
    if (entry->state == POLLED_BUSY)
      entry->close_requested = true;
    else
      entry->state = POLLED_CLOSE;
  }
  wake(p);
}

void sockpoll_set_busy(SocketPoller *p, PolledSocket *entry, int busy) {
  {
    std::lock_guard<std::mutex> guard(p->mutex);
    if (entry->state == POLLED_CLOSE) {
      if (p->busy > 0) p->busy--;
      return;
    }
    if (busy) {
      entry->state = POLLED_BUSY;
      p->busy++;
      return;
    }
    entry->state = entry->close_requested ? POLLED_CLOSE : POLLED_IDLE;
    if (p->busy > 0) p->busy--;
  }
  wake(p);
}

int sockpoll_count(SocketPoller *p) {
  std::lock_guard<std::mutex> guard(p->mutex);
  return int(p->entries.size() + p->pending.size());
}

int sockpoll_busy_count(SocketPoller *p) {
  std::lock_guard<std::mutex> guard(p->mutex);
  return p->busy;
}
