// The loaders: server, domain and user rule files of one kind merged into
// the list one run uses.
//
// Each file's rules are kept, keyed by the file and the names its rules are
// read with, together with the file's modification time and size. A file
// that did not change is not read again; one that no longer parses keeps
// the rules it had (logged, and retried at the next load), so a broken edit
// never silently empties a user's rules. A kept set is immutable and shared:
// a reload swaps in a new set and lists made before keep the old one.
#include "filtering/rules/filter_list.h"

#include "core/path_root.h"
#include "core/store.h"
#include "core/user.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/str.h"

#include <mutex>
#include <unordered_map>

namespace {

using RuleSet = std::vector<std::shared_ptr<const Filter>>;

struct CacheEntry {
  int64_t mtime_ns = 0;
  int64_t size = 0;
  std::shared_ptr<const RuleSet> rules;
};

// Kept sets; cleared whole when it grows past the bound.
constexpr size_t kCacheLimit = 8192;
std::mutex g_cache_mutex;
std::unordered_map<std::string, CacheEntry> g_cache;

// What a loader logs when one of its files does not parse.
struct LoadLog {
  int code;
  std::string text;  // the line before the path
};

// The rules of one file, or null when it is missing, empty or has never
// parsed.
std::shared_ptr<const RuleSet> file_rules(const std::string &path, const char *domain,
                                          const char *user, const char *tag, int kind,
                                          const LoadLog &log) {
  FileStat st{};
  std::string key = path + '\n' + (domain ? domain : "") + '\n' + (user ? user : "") + '\n' +
                    (tag ? tag : "") + '\n' + std::to_string(kind);
  if (Sys_x_Stat(path.c_str(), &st) != 0 || st.kind != 1 || st.full_size == 0) {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    g_cache.erase(key);
    return nullptr;
  }
  std::shared_ptr<const RuleSet> kept;
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto it = g_cache.find(key);
    if (it != g_cache.end()) {
      if (it->second.mtime_ns == st.write_time_ns && it->second.size == st.full_size)
        return it->second.rules;
      kept = it->second.rules;
    }
  }
  char *text = file_read_all(path.c_str());
  if (!text) return kept;
  FilterList read;
  bool ok = filter_list_read(domain, user, tag, &read, text, kind, path.c_str());
  Sys_x_Free(text);
  if (!ok) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, log.code, "%s%s", log.text.c_str(), path.c_str());
    return kept;
  }
  auto rules = std::make_shared<const RuleSet>(std::move(read.rules));
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  if (g_cache.size() >= kCacheLimit) g_cache.clear();
  g_cache[key] = CacheEntry{st.write_time_ns, st.full_size, rules};
  return rules;
}

// Appends the rules of one file; true when the file gave any.
bool append_file(FilterList *list, const std::string &path, const char *domain,
                 const char *user, const char *tag, int kind, const LoadLog &log) {
  auto rules = file_rules(path, domain, user, tag, kind, log);
  if (!rules) return false;
  list->rules.insert(list->rules.end(), rules->begin(), rules->end());
  return true;
}

std::string server_file(const char *name) {
  std::string root = store_first_root();
  return root.empty() ? std::string() : root + name;
}

std::string domain_file(const char *domain, const char *name) {
  std::string dir;
  if (!domain || !*domain || store_make_path(domain, &dir, true) != 0) return std::string();
  return dir + name;
}

std::string user_file(const char *domain, const char *user, const char *name) {
  std::string home;
  if (!domain || !*domain || !user || !*user ||
      user_home_path_by_name(domain, user, &home, true) != 0)
    return std::string();
  return home + name;
}

bool given(const char *s) { return s && *s; }

struct KindFiles {
  const char *file;
  const char *tag;
  int kind;
};

// The server file, then, when a user or a domain is given, the domain's
// file (its rules named with names_domain).
void append_server_and_domain(FilterList *list, const KindFiles &k, const char *user,
                              const char *domain, const char *names_domain,
                              const LoadLog &server_log, const LoadLog &domain_log) {
  std::string path = server_file(k.file);
  if (!path.empty()) (void)append_file(list, path, nullptr, nullptr, k.tag, k.kind, server_log);
  if (!given(user) && !given(domain)) return;
  path = domain_file(domain, k.file);
  if (!path.empty())
    (void)append_file(list, path, names_domain, nullptr, k.tag, k.kind, domain_log);
}

}  // namespace

FilterList *filter_load_monitor_list(const char *user, const char *domain, int send) {
  FilterList *list = filter_list_new();
  KindFiles k = send ? KindFiles{"sendmonitor.xml", "sendmonitor", FILTER_KIND_SENDMONITOR}
                     : KindFiles{"rcptmonitor.xml", "rcptmonitor", FILTER_KIND_RCPTMONITOR};
  // Both files are read without names: the monitors of the whole server.
  append_server_and_domain(list, k, user, domain, nullptr,
                           {5101, "error in read system mail monitor:"},
                           {5110, "error in read domain mail monitor:"});
  return list;
}

FilterList *filter_load_user_filters(const char *user, const char *domain, int send) {
  FilterList *list = filter_list_new();
  KindFiles k = send ? KindFiles{"sendfilter.xml", "sendfilter", FILTER_KIND_SENDFILTER}
                     : KindFiles{"rcptfilter.xml", "rcptfilter", FILTER_KIND_RCPTFILTER};
  append_server_and_domain(list, k, user, domain, domain, {501, "error in read filter:"},
                           {502, "error in read filter:"});
  if (!send) {
    static const struct {
      const char *file;
      const char *tag;
      int kind;
    } kUserFiles[] = {{"autoforward.xml", "autoforward", FILTER_KIND_AUTOFORWARD},
                      {"autoreply.xml", "autoreply", FILTER_KIND_AUTOREPLY},
                      {"filter.xml", "filter", FILTER_KIND_USER}};
    for (const auto &f : kUserFiles) {
      std::string path = user_file(domain, user, f.file);
      if (!path.empty())
        (void)append_file(list, path, domain, user, f.tag, f.kind,
                          {503, "error in read filter:"});
    }
  }
  return list;
}

FilterList *filter_load_approve_list(const char *domain, int send) {
  const char *file = send ? "sendapprove.xml" : "rcptapprove.xml";
  int kind = send ? FILTER_KIND_SENDAPPROVE : FILTER_KIND_RCPTAPPROVE;
  FilterList *list = filter_list_new();
  std::string path = server_file(file);
  bool server = !path.empty() &&
                append_file(list, path, nullptr, nullptr, "APPROVE", kind,
                            {52000, "error in read mail approve filter:"});
  if (!given(domain)) {
    if (server) return list;
    filter_list_free(list);
    return nullptr;
  }
  path = domain_file(domain, file);
  if (!path.empty()) {
    LoadLog log{5010, std::string("error in read domain(") + domain + ") mail approve filter:"};
    (void)append_file(list, path, domain, nullptr, nullptr, kind, log);
  }
  return list;
}

FilterList *filter_load_spamfilter() {
  FilterList *list = filter_list_new();
  (void)append_file(list, path_root_get() + "conf/spamfilter.xml", nullptr, nullptr,
                    "SPAMFILTER", FILTER_KIND_SPAMFILTER,
                    {520, "error in read mail spamfilter:"});
  return list;
}

FilterList *filter_load_wlcfilter() {
  FilterList *list = filter_list_new();
  (void)append_file(list, path_root_get() + "conf/wlcfilter.xml", nullptr, nullptr,
                    "WLCFILTER", FILTER_KIND_WLCFILTER, {521, "error in read mail wlcfilter:"});
  return list;
}
