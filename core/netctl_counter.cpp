// Concurrency and frequency counters of network control, and the clock that
// every network-control window reads.
#include "core/netctl_counter.h"

#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/clock.h"
#include "foundation/sys/ticker.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <unordered_map>

namespace {


// A null key folds to the empty string. The cast matters because std::tolower is undefined for a
// negative char, which a byte above 127 can be.
std::string fold_key(const char *key) {
  std::string k = key ? key : "";
  for (char &c : k) c = char(std::tolower(static_cast<unsigned char>(c)));
  return k;
}

struct FreqEntry {
  int64_t start = 0;  // window start
  int period = 0;
  int count = 0;
  int64_t size = -1;  // last message size (same-size counting)
  int lock = 0;
};

}  // namespace

// mu guards table. An entry exists only while its count is at least 1, so the table holds just the
// keys in use.
struct NCC {
  int log_module;
  bool ip;
  std::mutex mu;
  struct Entry {
    int count = 0;
    int64_t last_success = 0;
  };
  std::unordered_map<std::string, Entry> table;
};

// mu guards the sweeper pointer as well as the table, since start and stop may run while other
// threads count.
struct NCF {
  int log_module;
  bool ip;
  std::mutex mu;
  std::unordered_map<std::string, FreqEntry> table;
  Ticker *sweeper = nullptr;  // drops passed windows every 300 s
  // The sweeper reads the record: it ends before the record goes.
  ~NCF() { ncf_counter_stop(this); }
};

NCC *ncc_new(int log_module, bool ip_counter) { return new NCC{log_module, ip_counter, {}, {}}; }
void ncc_free(NCC *counter) { delete counter; }

// Counts first and takes the use back when that passes max. With max 2 the third caller raises the
// count to 3, puts it back to 2 and gets 2.
int ncc_counter_acquire(NCC *c, const char *key, int max) {
  if (!c || max < 1 || !key) return 0;
  std::string k = fold_key(key);
  int64_t now = clock_now();
  std::unique_lock lock(c->mu);
  NCC::Entry &e = c->table[k];
  if (++e.count > max) {
    --e.count;
    // Copied because the erase below ends the life of e, and read before the reset so that the log
    // shows the count that caused the refusal. The call that resets a stale count is still
    // refused; the next one starts from zero.
    int cur = e.count;
    // A count leaked by a lost release heals once nothing succeeded for 300 s.
    if (now - e.last_success > 300) e.count = 0;
    if (e.count < 1) c->table.erase(k);
    lock.unlock();
    log_module(c->log_module, 0, LOG_DEBUG, 8900, "more than max(cur:%d max:%d) NCC(Value:%s)",
               cur, max, key);
    return 2;
  }
  e.last_success = now;
  return 0;
}

void ncc_counter_release(NCC *c, const char *key) {
  if (!c || !key) return;
  std::lock_guard lock(c->mu);
  auto it = c->table.find(fold_key(key));
  if (it == c->table.end()) return;
  // Dropping the entry at zero, together with ignoring unknown keys, keeps a surplus release from
  // driving a count negative.
  if (--it->second.count < 1) c->table.erase(it);
}

int ncc_counter_count(NCC *c, const char *key) {
  if (!c || !key) return 0;
  std::lock_guard lock(c->mu);
  auto it = c->table.find(fold_key(key));
  return it == c->table.end() ? 0 : it->second.count;
}

NCF *ncf_new(int log_module, bool ip_counter) {
  auto *c = new NCF;
  c->log_module = log_module;
  c->ip = ip_counter;
  return c;
}

void ncf_free(NCF *counter) { delete counter; }

namespace {

void sweep_tick(void *counter) { ncf_counter_sweep(static_cast<NCF *>(counter)); }

// Shared by both hit functions; samesize < 0 counts every use.
int ncf_hit(NCF *c, int64_t samesize, const char *key, int max, int period, int lock_time,
            const char *description) {
  if (!c || !key || max < 1 || period < 1) return 0;
  std::string k = fold_key(key);
  int64_t now = clock_now();
  std::unique_lock lock(c->mu);
  auto [it, fresh] = c->table.try_emplace(k);
  FreqEntry &e = it->second;
  if (fresh) {
    e.start = now;
    e.period = period;
    e.lock = lock_time;
    e.size = samesize;
  }
  // A new size restarts the count but not the window: sizes 100, 100, 200 leave a count of 1 with
  // the start of the first use.
  if (samesize >= 0 && e.size != samesize) {
    e.size = samesize;
    e.count = 0;
  }
  e.count++;
  // Tested after the increment, so a passed window must set the count to 1 for this use. The
  // comparison is strict: with start 1000 and period 60, second 1060 still belongs to the window
  // and 1061 opens a new one.
  if (now > e.start + period) {
    e.start = now;
    e.count = 1;
    e.size = samesize;
    return 0;
  }
  if (e.count <= max) return 0;
  // A refused use is not counted and does not move the start, so constant retries cannot prolong
  // the window.
  e.count--;
  int cur = e.count;
  // Logging happens outside the lock; e must not be read from here on, hence the copy in cur.
  lock.unlock();
  const char *kind = samesize >= 0 ? "samesize " : "";
  if (description)
    log_module(c->log_module, 0, LOG_DEBUG, samesize >= 0 ? 8905 : 8900,
               "more than %smax(cur:%d max:%d lock:%d) NCF(Value:%s) desc:%s", kind, cur, max,
               lock_time, key, description);
  else
    log_module(c->log_module, 0, LOG_DEBUG, samesize >= 0 ? 8906 : 8901,
               "more than %smax(cur:%d max:%d lock:%d) NCF(Value:%s)", kind, cur, max, lock_time,
               key);
  return 1;
}

}  // namespace

int ncf_counter_start(NCF *c, int log_module) {
  if (!c) return 1;
  std::lock_guard lock(c->mu);
  c->log_module = log_module;
  // A second start keeps the running sweeper and only changes the log module.
  if (!c->sweeper) c->sweeper = ticker_start(300, sweep_tick, c);
  return c->sweeper ? 0 : 1;
}

void ncf_counter_stop(NCF *c) {
  if (!c) return;
  Ticker *sweeper = nullptr;
  {
    std::lock_guard lock(c->mu);
    // Taking the pointer out under the lock lets only one of several callers stop a given ticker.
    sweeper = c->sweeper;
    c->sweeper = nullptr;
  }
  // Outside the lock: the last sweep may be waiting for it.
  ticker_stop(sweeper);
}

int ncf_counter_hit(NCF *c, const char *key, int max, int period, int lock,
                    const char *description) {
  return ncf_hit(c, -1, key, max, period, lock, description);
}

int ncf_counter_hit_samesize(NCF *c, int64_t size, const char *key, int max, int period,
                             int lock, const char *description) {
  // A negative size becomes 0, because ncf_hit would take it as the sign to count every use.
  return ncf_hit(c, size < 0 ? 0 : size, key, max, period, lock, description);
}

void ncf_counter_sweep(NCF *c) {
  if (!c) return;
  int64_t now = clock_now();
  std::lock_guard lock(c->mu);
  for (auto it = c->table.begin(); it != c->table.end();) {
    const FreqEntry &e = it->second;
    // With start 1000, period 60 and lock 0 the entry survives a sweep at 1060 and goes at 1061.
    if (e.start + e.period + e.lock < now)
      it = c->table.erase(it);
    else
      ++it;
  }
}

int ncf_counter_size(NCF *c) {
  if (!c) return 0;
  std::lock_guard lock(c->mu);
  return int(c->table.size());
}
