// Per-IP connection counters: open connections (CAC) and connections in the
// current minute (CAFC).
#include "core/cac.h"

#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/sys/ticker.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

using Table = std::unordered_map<uint32_t, int>;

// The address number of a dotted quad, or false.
bool ip_number(const char *ip, uint32_t *out) {
  if (!ip || !ip_is_dotted_quad(ip)) return false;
  *out = uint32_t(Sys_x_InetAddr(ip));
  return true;
}

}  // namespace

struct CAC {
  int log_module = LOG_MOD_SYSTEM;
  bool enabled = false;
  std::mutex mu;
  Table table;
};

struct CAFC {
  int log_module = LOG_MOD_SYSTEM;
  bool enabled = false;
  std::mutex mu;
  std::unique_ptr<Table> table = std::make_unique<Table>();
  Ticker *resetter = nullptr;  // empties the table every minute
  // The resetter reads the record: it ends before the record goes.
  ~CAFC() { cafc_stop(this); }
};

namespace {
CAC g_cac_smtp, g_cac_pop3, g_cac_imap;
CAFC g_cafc_smtp, g_cafc_pop3, g_cafc_imap;

void reset_tick(void *counter) { cafc_reset(static_cast<CAFC *>(counter)); }
}  // namespace

CAC *cac_smtp() { return &g_cac_smtp; }
CAC *cac_pop3() { return &g_cac_pop3; }
CAC *cac_imap() { return &g_cac_imap; }
CAFC *cafc_smtp() { return &g_cafc_smtp; }
CAFC *cafc_pop3() { return &g_cafc_pop3; }
CAFC *cafc_imap() { return &g_cafc_imap; }

int cac_setup() {
  if (cafc_start(&g_cafc_pop3, LOG_MOD_POP3) || cafc_start(&g_cafc_smtp, LOG_MOD_SMTP) ||
      cafc_start(&g_cafc_imap, LOG_MOD_IMAP)) {
    err_set(ERR_ACCESS_FREQ_INIT);
    return ERR_ACCESS_FREQ_INIT;
  }
  cac_init(&g_cac_smtp, LOG_MOD_SMTP);
  cac_init(&g_cac_pop3, LOG_MOD_POP3);
  cac_init(&g_cac_imap, LOG_MOD_IMAP);
  return 0;
}

void cac_stop() {
  cafc_stop(&g_cafc_pop3);
  cafc_stop(&g_cafc_smtp);
  cafc_stop(&g_cafc_imap);
}

CAC *cac_new() { return new CAC; }
void cac_free(CAC *c) { delete c; }

void cac_init(CAC *c, int log_module) {
  std::lock_guard lock(c->mu);
  c->log_module = log_module;
  c->enabled = true;
}

int cac_acquire(CAC *c, const char *ip, int max) {
  uint32_t n;
  if (!c || !ip_number(ip, &n)) return 0;
  std::unique_lock lock(c->mu);
  int &count = c->table[n];
  if (++count > max) {
    --count;
    int cur = count;
    if (count < 1) c->table.erase(n);
    lock.unlock();
    log_module(c->log_module, 0, LOG_DEBUG, 880, "more than max(cur:%dmax:%d) CAC(IP:%s)", cur,
               max, ip);
    return 1;
  }
  return 0;
}

void cac_release(CAC *c, const char *ip) {
  uint32_t n;
  if (!c || !ip_number(ip, &n)) return;
  std::lock_guard lock(c->mu);
  auto it = c->table.find(n);
  if (it == c->table.end()) return;
  if (--it->second < 1) c->table.erase(it);
}

int cac_count(CAC *c, const char *ip) {
  uint32_t n;
  if (!c || !ip_number(ip, &n)) return 0;
  std::lock_guard lock(c->mu);
  auto it = c->table.find(n);
  return it == c->table.end() ? 0 : it->second;
}

CAFC *cafc_new() { return new CAFC; }
void cafc_free(CAFC *c) { delete c; }

int cafc_start(CAFC *c, int log_module) {
  std::lock_guard lock(c->mu);
  c->log_module = log_module;
  c->enabled = true;
  if (!c->resetter) c->resetter = ticker_start(60, reset_tick, c);
  return c->resetter ? 0 : 1;
}

void cafc_stop(CAFC *c) {
  Ticker *resetter = nullptr;
  {
    std::lock_guard lock(c->mu);
    resetter = c->resetter;
    c->resetter = nullptr;
  }
  // Outside the lock: the last reset may be waiting for it.
  ticker_stop(resetter);
}

int cafc_hit(CAFC *c, const char *ip, int max) {
  uint32_t n;
  if (!c || !ip_number(ip, &n)) return 0;
  std::unique_lock lock(c->mu);
  int count = ++(*c->table)[n];
  lock.unlock();
  if (count > max) {
    log_module(c->log_module, 0, LOG_DEBUG, 801, "more than max(cur:%dmax:%d) CAFC(IP:%s)",
               count, max, ip);
    return 1;
  }
  return 0;
}

void cafc_reset(CAFC *c) {
  auto fresh = std::make_unique<Table>();
  {
    std::lock_guard lock(c->mu);
    c->table.swap(fresh);
  }
  // The old table is freed here, outside the lock.
}
