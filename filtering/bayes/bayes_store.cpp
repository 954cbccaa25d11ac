// The SQLite file of the Bayesian word store and its record operations.
#include "filtering/bayes/bayes_store.h"

#include "filtering/bayes/bayes_tokens.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"

#include <sqlite3.h>

#include <cstring>
#include <random>
#include <string>

namespace {

// The four bytes differ from each other, so the byte orders can be told apart: on a machine of the
// other order the stored marker reads as 0x04030201.
constexpr uint32_t kMarker = 0x01020304;
// Both special keys are stored without their terminating zero, hence sizeof minus 1 at each use,
// which is 9 bytes here.
constexpr const char kMarkerKey[] = ".ENDIAN32";
// Tokens never hold ".", so this key meets no token.
constexpr const char kMessagesKey[] = ".MESSAGES";
constexpr int kAttempts = 60;
constexpr int kPauseLowMs = 4, kPauseHighMs = 1000;
// Waits inside SQLite before a statement gives up as busy.
constexpr int kBusyHandlerCalls = 20, kBusyHandlerMaxMs = 50;

// The primary key is what lets kInsert overwrite a record instead of adding a second one.
constexpr const char kCreate[] =
    "CREATE TABLE qzfilter (   key   BLOB PRIMARY KEY,   value BLOB);"
    "CREATE INDEX qzidx ON qzfilter(key,value);";
constexpr const char kSelect[] = "SELECT value FROM qzfilter WHERE key=? LIMIT 1;";
constexpr const char kInsert[] = "INSERT OR REPLACE INTO qzfilter VALUES(?,?);";
constexpr const char kDelete[] = "DELETE FROM qzfilter WHERE(key = ?);";
constexpr const char kHasTable[] =
    "SELECT name FROM sqlite_master WHERE type='table' AND name='qzfilter';";

// high itself is excluded, so 4 and 1000 give 4 to 999 ms. It must be greater than low, or the
// modulo divides by zero. Each thread has its own generator, so no lock is needed.
int random_ms(int low, int high) {
  static thread_local std::minstd_rand generator{std::random_device{}()};
  return low + int(generator() % unsigned(high - low));
}

void default_pause(int ms) { Sys_x_SleepMs(ms); }
// Starts zeroed, so pause_ms falls back to default_pause until other ops are set. busy_handler
// sleeps directly and is not affected by them.
BayesStoreOps g_ops{};
void pause_ms(int ms) { (g_ops.pause_ms ? g_ops.pause_ms : default_pause)(ms); }

// SQLite passes the number of earlier calls for the same lock. Calls 0 to 19 sleep 1 to 49 ms
// each; at 20 the handler returns 0 and the statement ends with SQLITE_BUSY, after roughly a
// second at most.
int busy_handler(void *, int calls) {
  if (calls >= kBusyHandlerCalls) return 0;
  Sys_x_SleepMs(random_ms(1, kBusyHandlerMaxMs));
  return 1;
}

void log_error(int code, const char *format, const char *a, const char *b) {
  log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, code, format, a, b);
}

}  // namespace

struct BayesStore {
  std::string path;
  sqlite3 *db = nullptr;
  sqlite3_stmt *select = nullptr;
  sqlite3_stmt *insert = nullptr;
  sqlite3_stmt *remove = nullptr;
  bool created = false;
  // Still false while create_tables writes the marker, so a new file gets this machine's order;
  // bayes_store_open sets it once the marker has been read.
  bool foreign = false;

  // Swapping twice restores the value, so the same call serves reading and writing.
  uint32_t order(uint32_t v) const { return foreign ? bayes_swap32(v) : v; }
};

namespace {

int exec(BayesStore *s, const char *sql) {
  char *message = nullptr;
  int rc = sqlite3_exec(s->db, sql, nullptr, nullptr, &message);
  // Busy is an expected outcome that update_once reports to its retry loop, so it is not logged as
  // an error.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY)
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 1201, "Error executing \"%s\": %s (#%d)\n", sql,
               message ? message : sqlite3_errmsg(s->db), rc);
  sqlite3_free(message);
  return rc;
}

int prepare(BayesStore *s, const char *sql, sqlite3_stmt **out) {
  int rc = sqlite3_prepare_v2(s->db, sql, -1, out, nullptr);
  if (rc != SQLITE_OK) log_error(1201, "cannot compile %s: %s\n", sql, sqlite3_errmsg(s->db));
  return rc;
}

// One record statement: the key (and value) bound, one step. For a select
// the first column's bytes go to *value. BAYES_FOUND / BAYES_NOT_FOUND /
// BAYES_BUSY / the SQLite code.
int run_record(BayesStore *s, sqlite3_stmt *st, const char *label, const void *key, int key_len,
               const void *value, int value_len, std::string *out) {
  // SQLite never treats a blob as equal to text, so only records whose key was stored as a blob
  // match. SQLITE_STATIC makes no copy: key and value must stay alive until the bindings are
  // cleared below.
  sqlite3_bind_blob(st, 1, key, key_len, SQLITE_STATIC);
  if (value) sqlite3_bind_blob(st, 2, value, value_len, SQLITE_STATIC);
  int rc = sqlite3_step(st);
  int result;
  if (rc == SQLITE_ROW) {
    if (out) {
      const void *blob = sqlite3_column_blob(st, 0);
      out->assign(static_cast<const char *>(blob ? blob : ""), size_t(sqlite3_column_bytes(st, 0)));
    }
    result = BAYES_FOUND;
  } else if (rc == SQLITE_DONE) {
    // Ending without a row means "no record" for a select, which passes out, but success for a
    // write, which passes null.
    result = out ? BAYES_NOT_FOUND : BAYES_FOUND;
  } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    result = BAYES_BUSY;
  } else {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 1208, "%s: error executing statement on %s: %s (%d)\n",
               label, s->path.c_str(), sqlite3_errmsg(s->db), rc);
    result = rc;
  }
  // The statement is used again for the next record, and SQLite refuses new bindings until it is
  // reset. Clearing them drops the pointers into the caller's memory.
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  return result;
}

int get_raw(BayesStore *s, const void *key, int len, std::string *value) {
  return run_record(s, s->select, "db_get_dbvalue", key, len, nullptr, 0, value);
}

int set_raw(BayesStore *s, const void *key, int len, const std::string &value) {
  return run_record(s, s->insert, "db_set_dbvalue", key, len, value.data(), int(value.size()),
                    nullptr);
}

uint32_t u32_at(const BayesStore *s, const std::string &v, size_t at) {
  uint32_t x = 0;
  std::memcpy(&x, v.data() + at, 4);
  return s->order(x);
}

void put_u32(const BayesStore *s, std::string *v, size_t at, uint32_t x) {
  x = s->order(x);
  std::memcpy(v->data() + at, &x, 4);
}

// Counts of a record value; *rest gets bytes beyond the two counts (a date).
BayesCounts decode(const BayesStore *s, const std::string &v, std::string *rest) {
  // A short value is accepted: under 4 bytes both counts stay 0, with 4 to 7 only spam is read. Of
  // a 12-byte value the last 4 bytes go to rest as stored, unswapped.
  BayesCounts c;
  if (v.size() >= 4) c.spam = u32_at(s, v, 0);
  if (v.size() >= 8) c.ham = u32_at(s, v, 4);
  if (rest) *rest = v.size() > 8 ? v.substr(8) : "";
  return c;
}

std::string encode(const BayesStore *s, BayesCounts c, const std::string &rest) {
  std::string v(8, '\0');
  put_u32(s, &v, 0, c.spam);
  put_u32(s, &v, 4, c.ham);
  return v + rest;
}

// Unless the record is found, the counts become 0 and rest empty, so update_once can build a new
// record from them.
int get_counts(BayesStore *s, const void *key, int len, BayesCounts *out, std::string *rest) {
  std::string v;
  int rc = get_raw(s, key, len, &v);
  *out = rc == BAYES_FOUND ? decode(s, v, rest) : BayesCounts{};
  if (rc != BAYES_FOUND && rest) rest->clear();
  return rc;
}

// Flags combine: BAYES_ADD_HAM with BAYES_REMOVE_SPAM moves a message from one side to the other.
// Lowering 2 by 5 gives 0, where plain unsigned subtraction would wrap to a huge count.
void adjust(BayesCounts *c, int flags, uint32_t by) {
  if (flags & BAYES_ADD_SPAM) c->spam += by;
  if (flags & BAYES_ADD_HAM) c->ham += by;
  if (flags & BAYES_REMOVE_SPAM) c->spam = c->spam > by ? c->spam - by : 0;
  if (flags & BAYES_REMOVE_HAM) c->ham = c->ham > by ? c->ham - by : 0;
}

// The whole update as one transaction: 0, BAYES_BUSY (rolled back) or an
// error (rolled back).
int update_once(BayesStore *s, int flags, TokenHash *hash, int messages) {
  // IMMEDIATE takes the write lock before the first read. Otherwise another connection could
  // change a count between reading it here and writing it back.
  int rc = exec(s, "BEGIN IMMEDIATE TRANSACTION;");
  if (rc != SQLITE_OK) return rc == SQLITE_BUSY ? BAYES_BUSY : rc;
  rc = 0;
  // Each attempt walks the hash from its first token again, since a rollback has undone all
  // earlier writes.
  for (const TokenEntry *e = tokenhash_first(hash); e && rc == 0; e = tokenhash_next(hash)) {
    BayesCounts c;
    std::string rest;
    rc = get_counts(s, e->key.data(), int(e->key.size()), &c, &rest);
    if (rc == BAYES_NOT_FOUND) rc = 0;
    if (rc != 0) break;
    adjust(&c, flags, e->count);
    rc = set_raw(s, e->key.data(), int(e->key.size()), encode(s, c, rest));
  }
  if (rc == 0) {
    BayesCounts c;
    std::string rest;
    rc = get_counts(s, kMessagesKey, int(sizeof kMessagesKey - 1), &c, &rest);
    if (rc == BAYES_NOT_FOUND) rc = 0;
    if (rc == 0) {
      adjust(&c, flags, uint32_t(messages));
      rc = set_raw(s, kMessagesKey, int(sizeof kMessagesKey - 1), encode(s, c, rest));
    }
  }
  if (rc == 0) {
    // COMMIT can be busy too, while another connection is still reading. The transaction then
    // stays open and must be rolled back, or the next BEGIN would fail.
    int commit = exec(s, "COMMIT;");
    if (commit == SQLITE_OK) return 0;
    rc = commit == SQLITE_BUSY ? BAYES_BUSY : commit;
  }
  (void)exec(s, "ROLLBACK;");
  return rc;
}

// Creates the table, its index and the marker when the file has none.
int create_tables(BayesStore *s) {
  // The table check runs under the write lock, so two processes opening a new file cannot both
  // find it missing and create it.
  int rc = exec(s, "BEGIN IMMEDIATE TRANSACTION;");
  if (rc != SQLITE_OK) return rc;
  sqlite3_stmt *has = nullptr;
  rc = prepare(s, kHasTable, &has);
  bool present = false;
  if (rc == SQLITE_OK) {
    int step = sqlite3_step(has);
    present = step == SQLITE_ROW;
    if (step != SQLITE_ROW && step != SQLITE_DONE) rc = step;
  }
  sqlite3_finalize(has);
  if (rc == SQLITE_OK && !present) {
    rc = exec(s, kCreate);
    // Can only be compiled once the table exists. bayes_store_open keeps this statement and
    // prepares its own only when the table was already there.
    if (rc == SQLITE_OK) rc = prepare(s, kInsert, &s->insert);
    std::string marker(8, '\0');
    put_u32(s, &marker, 0, kMarker);
    put_u32(s, &marker, 4, kMarker);
    if (rc == SQLITE_OK && set_raw(s, kMarkerKey, int(sizeof kMarkerKey - 1), marker) != 0)
      rc = SQLITE_ERROR;
    s->created = rc == SQLITE_OK;
  }
  if (rc == SQLITE_OK) return exec(s, "COMMIT;");
  (void)exec(s, "ROLLBACK;");
  return rc;
}

}  // namespace

uint32_t bayes_swap32(uint32_t v) {
  // For 0x01020304 the four terms are 0x01, 0x0200, 0x030000 and 0x04000000, together 0x04030201.
  return (v >> 24) | ((v >> 8) & 0xff00) | ((v << 8) & 0xff0000) | (v << 24);
}

void bayes_store_set_ops(const BayesStoreOps *ops) { g_ops = ops ? *ops : BayesStoreOps{}; }

BayesStore *bayes_store_open(const char *path, int read_only) {
  auto *s = new BayesStore;
  s->path = path ? path : "";
  int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  // FULLMUTEX serializes single SQLite calls, not the several calls of a transaction, so threads
  // sharing one store must take turns. On failure db is usually still set and has to be closed.
  if (sqlite3_open_v2(s->path.c_str(), &s->db, flags | SQLITE_OPEN_FULLMUTEX, nullptr) !=
      SQLITE_OK) {
    log_error(1205, "Can't open database %s: %s\n", s->path.c_str(),
              s->db ? sqlite3_errmsg(s->db) : "out of memory");
    bayes_store_close(s);
    return nullptr;
  }
  if (sqlite3_busy_handler(s->db, busy_handler, nullptr) != SQLITE_OK) {
    log_error(1206, "Can't set busy handler: %s\n", sqlite3_errmsg(s->db), "");
    bayes_store_close(s);
    return nullptr;
  }
  int rc = read_only ? SQLITE_OK : create_tables(s);
  if (rc == SQLITE_OK && prepare(s, kSelect, &s->select) != SQLITE_OK) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 1207, "%s",
               "Remember to register some spam and ham messages before you,use qzfilter to "
               "evaluate mail for its probable spam status!");
    bayes_store_close(s);
    return nullptr;
  }
  if (rc == SQLITE_OK && !s->insert) rc = prepare(s, kInsert, &s->insert);
  if (rc == SQLITE_OK) rc = prepare(s, kDelete, &s->remove);
  std::string marker;
  if (rc == SQLITE_OK) {
    int got = get_raw(s, kMarkerKey, int(sizeof kMarkerKey - 1), &marker);
    // Only the first four bytes decide the order. A store without a marker is read in this
    // machine's order.
    if (got == BAYES_FOUND) {
      uint32_t m = 0;
      if (marker.size() < 4) {
        rc = SQLITE_CORRUPT;
      } else {
        std::memcpy(&m, marker.data(), 4);
        if (m == bayes_swap32(kMarker)) {
          s->foreign = true;
        } else if (m != kMarker) {
          char text[16];
          Sys_x_Snprintf(text, sizeof text, "%08x", m);
          log_error(1209, "Unknown endianness on %s: %s.", s->path.c_str(), text);
          bayes_store_close(s);
          return nullptr;
        }
      }
    } else if (got != BAYES_NOT_FOUND) {
      rc = got;
    }
  }
  if (rc != SQLITE_OK) {
    log_error(1210, "Error on database %s: %s\n", s->path.c_str(), sqlite3_errmsg(s->db));
    bayes_store_close(s);
    return nullptr;
  }
  return s;
}

void bayes_store_close(BayesStore *s) {
  if (!s) return;
  // Finalizing null does nothing, so a half-opened store can be closed here as well. The
  // statements go first because sqlite3_close refuses a connection that still has some.
  sqlite3_finalize(s->select);
  sqlite3_finalize(s->insert);
  sqlite3_finalize(s->remove);
  if (s->db && sqlite3_close(s->db) != SQLITE_OK)
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 1211, "Can't close database %s: %d",
               s->path.c_str(), sqlite3_errcode(s->db));
  delete s;
}

bool bayes_store_foreign(const BayesStore *s) { return s && s->foreign; }

int bayes_store_get(BayesStore *s, const char *key, int length, BayesCounts *out) {
  return get_counts(s, key, length, out, nullptr);
}

int bayes_store_get_messages(BayesStore *s, BayesCounts *out) {
  return get_counts(s, kMessagesKey, int(sizeof kMessagesKey - 1), out, nullptr);
}

int bayes_store_update_counts(BayesStore *s, int flags, TokenHash *hash, int messages) {
  if (!hash || tokenhash_size(hash) == 0) messages = 0;
  // If another connection holds the lock throughout, each round can take about 980 ms in
  // busy_handler and up to 999 ms in the pause, so the call may block for some two minutes.
  for (int attempt = 0; attempt < kAttempts; attempt++) {
    int rc = update_once(s, flags, hash, messages);
    if (rc != BAYES_BUSY) return rc;
    pause_ms(random_ms(kPauseLowMs, kPauseHighMs));
  }
  return BAYES_BUSY;
}
