// The process-wide score lists, their files, their refresh, and the tables
// through which delivery, the domain table and the SMTP server ask them.
#include "filtering/antispam/scorelists.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/domain.h"
#include "core/path_root.h"
#include "foundation/sys/clock.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "transport/deliver/scorelist_ops.h"

namespace {

struct ListFile {
  const char *file;
  const char *root;
  const char *start_line;  // anti-spam start-up line (null: a system list)
  int start_code;
  const char *refresh_line;
  int refresh_code;
};

const ListFile kFiles[SCORELIST_COUNT] = {
    {"conf/whitelist.xml", "whitelist", nullptr, 0, "refresh whitelist", 90401},
    {"conf/blacklist.xml", "blacklist", nullptr, 0, "refresh blacklist", 904},
    {"conf/spamsourcelist.xml", "spamsource", "Starting to load SpamSource ", 1109,
     "refresh spamsource", 9832},
    {"conf/spamwhitesourcelist.xml", "spamwhitesource", "Starting to load SpamWhiteSource ", 1110,
     "refresh spamwhitesource", 9834},
    {"conf/rblscorelist.xml", "rblscore", "Starting to load RBLScore ", 1110, "refresh rblscore",
     9833},
    {"conf/contentrblscorelist.xml", "contentrblscore", "Starting to load Content RBL Score ",
     11101, "refresh content rbl score", 98331},
    {"conf/doubtrdomain.xml", "doubtrdomain", "Starting to load Doubtrdomain", 1111,
     "refresh Doubtrdomain", 9834},
    {"conf/crediblerdomain.xml", "crediblerdomain", "Starting to load Crediblerdomain", 1112,
     "refresh Crediblerdomain", 9835},
};

BlackList g_lists[SCORELIST_COUNT];

std::string path_of(ScoreListId id) { return path_root_get() + kFiles[id].file; }

// Write time of a file (ns), 0 when its status cannot be read.
int64_t write_time(const std::string &path) {
  FileStat st{};
  return Sys_x_Stat(path.c_str(), &st) == 0 ? st.write_time_ns : 0;
}

const BlackList *system_white() { return &g_lists[SCORELIST_SYSTEM_WHITE]; }
const BlackList *system_black() { return &g_lists[SCORELIST_SYSTEM_BLACK]; }

// ---- the lists of domains: one object per load, owned by the record ----

// The rules each domain list file last parsed to, so that a file that no
// longer parses keeps them.
std::mutex g_domain_mutex;
std::map<std::string, std::shared_ptr<const BlackListRules>> g_domain_last;

BlackList *domain_load(const char *path, const char *root_name, int delay) {
  (void)delay;  // the domain table waits its own hand-over delay
  auto *list = new BlackList;
  int rc = blacklist_load_xml(list, path, root_name, 0);
  std::lock_guard<std::mutex> guard(g_domain_mutex);
  if (rc != 0) {
    auto it = g_domain_last.find(path);
    if (it != g_domain_last.end()) blacklist_publish(list, it->second);
  } else {
    g_domain_last[path] = blacklist_rules(list);
  }
  return list;
}

// A domain record drops a replaced list after its own hand-over delay; a
// reader that took the pointer just before may still be walking it, so the
// object is kept here for a while longer (its rules are snapshots anyway).
constexpr int64_t kRetireSeconds = 600;
std::mutex g_retired_mutex;
std::vector<std::pair<int64_t, std::unique_ptr<BlackList>>> g_retired;

void domain_free(BlackList *list) {
  if (!list) return;
  int64_t now = clock_now();
  std::lock_guard<std::mutex> guard(g_retired_mutex);
  std::erase_if(g_retired, [&](const auto &entry) { return now - entry.first >= kRetireSeconds; });
  g_retired.emplace_back(now, std::unique_ptr<BlackList>(list));
}

// ---- an account's own lists, cached by path and file time ----

struct CachedList {
  std::shared_ptr<BlackList> list;
  int64_t time = 0;
};

constexpr size_t kAccountCacheLimit = 1024;

std::mutex g_account_mutex;
std::map<std::string, CachedList> g_account_cache;
// Lists handed out and not yet released (a cache entry may be replaced
// meanwhile).
std::multimap<const BlackList *, std::shared_ptr<BlackList>> g_account_held;

const BlackList *account_acquire(const char *path, const char *root_name) {
  if (!path || !root_name) return nullptr;
  int64_t time = write_time(path);
  if (time == 0) return nullptr;
  std::lock_guard<std::mutex> guard(g_account_mutex);
  CachedList &entry = g_account_cache[path];
  if (!entry.list || entry.time != time) {
    auto list = std::make_shared<BlackList>();
    // A file that does not parse keeps the rules of the last good read.
    if (entry.list) blacklist_publish(list.get(), blacklist_rules(entry.list.get()));
    (void)blacklist_load_xml(list.get(), path, root_name, 0);
    entry.list = list;
    entry.time = time;
  }
  std::shared_ptr<BlackList> held = entry.list;
  if (g_account_cache.size() > kAccountCacheLimit) {
    // Bounded: drop another entry (lists in use stay alive through held).
    for (auto it = g_account_cache.begin(); it != g_account_cache.end(); ++it)
      if (it->first != path) {
        g_account_cache.erase(it);
        break;
      }
  }
  g_account_held.emplace(held.get(), held);
  return held.get();
}

void account_release(const BlackList *list) {
  if (!list) return;
  std::lock_guard<std::mutex> guard(g_account_mutex);
  auto it = g_account_held.find(list);
  if (it != g_account_held.end()) g_account_held.erase(it);
}

bool match_ip(const BlackList *list, uint32_t ip) { return blacklist_match_ip(list, ip); }

}  // namespace

BlackList *scorelist_get(ScoreListId id) {
  return id >= 0 && id < SCORELIST_COUNT ? &g_lists[id] : nullptr;
}

const char *scorelist_file(ScoreListId id) { return kFiles[id].file; }
const char *scorelist_root(ScoreListId id) { return kFiles[id].root; }

void scorelists_install() {
  static const ScoreListOps ops = {
      .system_whitelist = system_white,
      .system_blacklist = system_black,
      .match_ip = match_ip,
      .match_address = blacklist_match_address,
      .match_domain = blacklist_match_domain,
      .file_acquire = account_acquire,
      .file_release = account_release,
  };
  scorelist_set_ops(&ops);
  static const DomainListOps domain_ops = {domain_load, domain_free};
  domain_set_list_ops(&domain_ops);
}

namespace {

int setup_system(ScoreListId id) {
  std::string path = path_of(id);
  (void)blacklist_load_xml(&g_lists[id], path.c_str(), kFiles[id].root, 0);
  return 0;
}

}  // namespace

int scorelists_setup_blacklist() { return setup_system(SCORELIST_SYSTEM_BLACK); }
int scorelists_setup_whitelist() { return setup_system(SCORELIST_SYSTEM_WHITE); }

void scorelists_refresh_system(int delay) {
  static const struct {
    ScoreListId id;
    const char *clean_line;
    int clean_code;
  } kinds[] = {{SCORELIST_SYSTEM_BLACK, "clean blacklist", 9041},
               {SCORELIST_SYSTEM_WHITE, "clean whitelist", 9042}};
  for (const auto &kind : kinds) {
    BlackList *list = &g_lists[kind.id];
    std::string path = path_of(kind.id);
    int64_t now = write_time(path);
    int64_t last = blacklist_file_time(list);
    if (now != 0 && now != last) {
      log_module(LOG_MOD_SYSTEM, 0, LOG_DEBUG, kFiles[kind.id].refresh_code, "%s",
                 kFiles[kind.id].refresh_line);
      (void)blacklist_load_xml(list, path.c_str(), kFiles[kind.id].root, delay);
    } else if (now == 0 && last != 0) {
      log_module(LOG_MOD_SYSTEM, 0, LOG_DEBUG, kind.clean_code, "%s", kind.clean_line);
      blacklist_clear(list);
      std::lock_guard<std::mutex> guard(list->mutex);
      list->file_time = 0;
    }
  }
}

void scorelists_load_antispam() {
  for (int i = SCORELIST_SPAM_SOURCE; i < SCORELIST_COUNT; ++i) {
    auto id = ScoreListId(i);
    log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, kFiles[id].start_code, "%s",
               kFiles[id].start_line);
    blacklist_clear(&g_lists[id]);
    std::string path = path_of(id);
    (void)blacklist_load_xml(&g_lists[id], path.c_str(), kFiles[id].root, 0);
  }
}

int scorelists_refresh_antispam() {
  int loaded = 0;
  for (int i = SCORELIST_SPAM_SOURCE; i < SCORELIST_COUNT; ++i) {
    auto id = ScoreListId(i);
    std::string path = path_of(id);
    int64_t now = write_time(path);
    if (now == 0 || now == blacklist_file_time(&g_lists[id])) continue;
    log_module(LOG_MOD_ANTISPAM, 0, LOG_DEBUG, kFiles[id].refresh_code, "%s",
               kFiles[id].refresh_line);
    (void)blacklist_load_xml(&g_lists[id], path.c_str(), kFiles[id].root, 0);
    ++loaded;
  }
  return loaded;
}

bool scorelists_ip_whitelisted(const char *ip) {
  return scorelist_match_ip_text(system_white(), ip);
}

bool scorelists_ip_blacklisted(const char *ip) {
  return scorelist_match_ip_text(system_black(), ip);
}

bool scorelists_helo_blacklisted(const char *name) {
  return name && *name && blacklist_match_domain(system_black(), name);
}

int scorelists_account_cache_size() {
  std::lock_guard<std::mutex> guard(g_account_mutex);
  return int(g_account_cache.size());
}
