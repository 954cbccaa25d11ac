// The configuration refresh pass over the watched files, and the update
// thread.
#include "core/server_refresh.h"

#include "core/authcenter.h"

#include "core/addrbook.h"
#include "core/alias.h"
#include "core/custom_message.h"
#include "core/domain.h"
#include "core/netctl.h"
#include "core/organization.h"
#include "core/orguser_list.h"
#include "core/server.h"
#include "core/server_config.h"
#include "core/sslcert.h"
#include "core/store.h"
#include "core/vdomain.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/tls.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

namespace {

ServerRefreshOps g_ops{};

struct Stamp {
  bool known = false;
  int64_t mtime_ns = 0;
  int64_t size = 0;
};

// One watched file: where it is, the line logged before its reload, when it
// is watched, and its loader (true when the new version is in force).
struct Watched {
  std::string (*path)(const std::string &root);
  int code;
  const char *line;  // null: the loader logs itself
  int level;
  bool (*watched)();
  bool (*load)(const std::string &path);
};

std::string conf(const std::string &root, const char *name) { return root + "conf/" + name; }

// Reads the file and hands its text to a loader of texts.
template <class F>
bool with_text(const std::string &path, F load) {
  char *text = file_read_all(path.c_str());
  if (!text) return false;
  bool ok = load(text);
  Sys_x_Free(text);
  return ok;
}

bool auth_db() { return server_config()->general.user_auth_type == CONFIG_AUTH_DB; }
bool always() { return true; }

bool load_netctl(NetworkControl *nc, const std::string &path) {
  return with_text(path, [&](const char *text) {
    return netctl_load_text(nc, text, path.c_str()) == 0;
  });
}

// In the order of a pass.
const Watched kWatched[] = {
    {[](const std::string &r) { return conf(r, "domains.xml"); }, 902, "refresh domain", 4,
     auth_db,
     [](const std::string &p) { return domain_table_load_file(domain_table(), p.c_str(), 10) == 0; }},
    {[](const std::string &r) { return conf(r, "virtualdomains.xml"); }, 9021,
     "refresh virtual domain", 4, auth_db,
     [](const std::string &p) {
       return with_text(p, [&](const char *t) {
         return vdomain_map_load_text(vdomain_map(), t, p.c_str()) == 0;
       });
     }},
    {[](const std::string &r) { return conf(r, "alias.xml"); }, 9020, "refresh alias", 4, always,
     [](const std::string &p) {
       return with_text(p, [](const char *t) { return alias_list_load(alias_list(), t, 0); });
     }},
    {[](const std::string &) {
       std::string store = store_first_root();
       return store.empty() ? std::string() : store + "address.xml";
     },
     9032, "refresh public address book", 4, always,
     [](const std::string &p) {
       if (addrbook_load(addrbook_public(), p.c_str(), 10) != 0) return false;
       if (g_ops.address_book_reloaded) g_ops.address_book_reloaded();
       return true;
     }},
    {[](const std::string &r) { return conf(r, "organization.xml"); }, 9020,
     "refresh organization", 4, always,
     [](const std::string &p) {
       return with_text(p, [](const char *t) { return organization_load(organization(), t, 10); });
     }},
    {[](const std::string &r) { return conf(r, "orguserlist.xml"); }, 9021,
     "refresh organization user list", 4, always,
     [](const std::string &p) {
       return with_text(p, [](const char *t) { return orguser_list_load(orguser_list(), t, 10); });
     }},
    {[](const std::string &r) { return conf(r, "server.xml"); }, 903, "refresh serverconfig", 4,
     always,
     [](const std::string &p) {
       FileStat st{};
       int64_t stamp = Sys_x_Stat(p.c_str(), &st) == 0 ? st.write_time : 0;
       if (config_load_file(p.c_str(), stamp) != 0) return false;
       server_resize_remote_gateway_slots(server_config()->sendmail.remotegateway_max_concurrence);
       return true;
     }},
    {[](const std::string &r) { return conf(r, "sslcert.xml"); }, 0, nullptr, 4, always,
     [](const std::string &p) {
       std::string root = p.substr(0, p.size() - std::string("conf/sslcert.xml").size());
       return sslcert_load_file(tls_manager(), root.c_str()) == 0;
     }},
    {[](const std::string &r) { return conf(r, "custommessage.xml"); }, 0, nullptr, 4, always,
     [](const std::string &p) { return custom_message_load_file(custom_messages(), p.c_str()) == 0; }},
    {[](const std::string &r) { return conf(r, "smtp_networkcontrol.xml"); }, 9826,
     "refresh SMTP NetworkControl", 2, always,
     [](const std::string &p) { return load_netctl(netctl_smtp(), p); }},
    {[](const std::string &r) { return conf(r, "pop3_networkcontrol.xml"); }, 9827,
     "refresh POP3 NetworkControl", 2, always,
     [](const std::string &p) { return load_netctl(netctl_pop3(), p); }},
    {[](const std::string &r) { return conf(r, "sendmail_networkcontrol.xml"); }, 9828,
     "refresh SendMail NetworkControl", 2, always,
     [](const std::string &p) { return load_netctl(netctl_sendmail(), p); }},
    {[](const std::string &r) { return conf(r, "imap4_networkcontrol.xml"); }, 9829,
     "refresh IMAP4 NetworkControl", 2, always,
     [](const std::string &p) { return load_netctl(netctl_imap4(), p); }},
};
constexpr int kServerXml = 6;  // index of server.xml in kWatched

Stamp stamp_of(const std::string &path) {
  FileStat st{};
  if (path.empty() || Sys_x_Stat(path.c_str(), &st) != 0 || st.kind != 1) return Stamp{};
  return Stamp{true, st.write_time_ns, st.full_size};
}

bool same(const Stamp &a, const Stamp &b) { return a.mtime_ns == b.mtime_ns && a.size == b.size; }

void resize_pools_now() {
  auto cfg = server_config();
  if (g_ops.resize_smtp_pool) g_ops.resize_smtp_pool(cfg->smtp.max_threads);
  if (g_ops.resize_pop3_pool) g_ops.resize_pop3_pool(cfg->pop3.max_threads);
  if (g_ops.resize_imap4_pool) g_ops.resize_imap4_pool(cfg->imap4.max_threads);
}

// A pool resize waits for the jobs still running on the old workers, and a
// session can last for hours: the resizes run on a thread of their own so
// that the refresh passes go on meanwhile. A request made while one runs is
// taken up by the same thread afterwards, with the sizes then in force.
std::mutex g_resize_mutex;
bool g_resize_wanted = false;
bool g_resize_running = false;
SysHandle g_resize_thread = nullptr;  // the last one started; joined by the next or at stop

int resize_thread(void *) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(g_resize_mutex);
      if (!g_resize_wanted) {
        g_resize_running = false;
        return 0;
      }
      g_resize_wanted = false;
    }
    resize_pools_now();
  }
}

void resize_pools() {
  std::unique_lock<std::mutex> lock(g_resize_mutex);
  g_resize_wanted = true;
  if (g_resize_running) return;
  if (g_resize_thread) {  // it has finished: only its handle is left
    (void)Sys_x_WaitThread(g_resize_thread, 10);
    (void)Sys_x_CloseThread(g_resize_thread, 1);
  }
  g_resize_running = true;
  g_resize_thread = Sys_x_CreateThread(resize_thread, nullptr);
  if (g_resize_thread) return;
  g_resize_running = g_resize_wanted = false;
  lock.unlock();
  resize_pools_now();  // no thread to spare: here, then
}

void join_resize_thread() {
  SysHandle thread;
  {
    std::lock_guard<std::mutex> lock(g_resize_mutex);
    thread = g_resize_thread;
    g_resize_thread = nullptr;
    g_resize_wanted = false;
  }
  if (!thread) return;
  (void)Sys_x_WaitThread(thread, 10);
  (void)Sys_x_CloseThread(thread, 1);
}

int refresh_thread(void *argument) {
  auto *refresh = static_cast<ServerRefresh *>(argument);
  while (!server_stop_requested()) {
    Sys_x_Sleep(5);
    if (server_stop_requested()) break;
    err_clear();
    (void)server_refresh_pass(refresh);
  }
  server_refresh_free(refresh);
  return 0;
}

// The first pass of the update thread comes 300 s after the start. Tests
// of the running server shorten that wait through CORVANE_UPDATE_FIRST_WAIT
// (seconds, 0 to 300), read once when the thread starts; nothing else
// changes with it.
constexpr int kUpdateFirstWait = 300;

int update_first_wait() {
  const char *env = std::getenv("CORVANE_UPDATE_FIRST_WAIT");
  if (!env || !*env) return kUpdateFirstWait;
  char *end = nullptr;
  long seconds = std::strtol(env, &end, 10);
  return *end || seconds < 0 || seconds > kUpdateFirstWait ? kUpdateFirstWait : int(seconds);
}

int update_thread(void *argument) {
  err_clear();
  int64_t last_rules = 0, last_virus = 0;
  int first_wait = int(reinterpret_cast<intptr_t>(argument));
  for (int i = 0; i < first_wait && !server_stop_requested(); i++) Sys_x_Sleep(1);
  while (!server_stop_requested()) {
    server_update_pass(time(nullptr), &last_rules, &last_virus);
    for (int i = 0; i < 3600 && !server_stop_requested(); i++) Sys_x_Sleep(1);
  }
  return 0;
}

}  // namespace

struct ServerRefresh {
  std::string root;
  std::map<std::string, Stamp> stamps;  // by path
};

void server_refresh_set_ops(const ServerRefreshOps *ops) { g_ops = ops ? *ops : ServerRefreshOps{}; }

ServerRefresh *server_refresh_new(const char *root) {
  auto *refresh = new ServerRefresh{root ? root : "", {}};
  for (const Watched &w : kWatched) {
    std::string path = w.path(refresh->root);
    refresh->stamps[path] = stamp_of(path);
  }
  return refresh;
}

void server_refresh_free(ServerRefresh *refresh) { delete refresh; }

int server_refresh_pass(ServerRefresh *refresh) {
  int reloaded = 0;
  bool server_xml = false;
  int index = 0;
  for (const Watched &w : kWatched) {
    int position = index++;
    // With the auth centre the domains changed since the table's modify
    // time come from it, in place of domains.xml.
    if (position == 0 && server_config()->general.user_auth_type == CONFIG_AUTH_AUTHCENTER &&
        authcenter_refresh_domains(domain_table()))
      ++reloaded;
    if (position == 2) domain_reload_lists(domain_table(), 10);  // after the domains
    if (position == kServerXml && g_ops.reload_spam_lists) g_ops.reload_spam_lists();
    if (!w.watched()) continue;
    std::string path = w.path(refresh->root);
    Stamp now = stamp_of(path);
    Stamp &last = refresh->stamps[path];
    if (!now.known || (last.known && same(now, last))) continue;
    if (w.line) log_module(LOG_MOD_SYSTEM, 0, w.level, w.code, "%s", w.line);
    if (!w.load(path)) {
      char *chain = err_chain_string();
      log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, w.code, "can't reload %s, kept the loaded version: %s",
                 path.c_str(), chain ? chain : "");
      Sys_x_Free(chain);
      continue;  // the stamp stays: tried again on the next pass
    }
    last = now;
    reloaded++;
    if (position == kServerXml) server_xml = true;
  }
  if (server_xml) resize_pools();
  return reloaded;
}

void server_update_pass(int64_t now, int64_t *last_rules, int64_t *last_virus) {
  auto cfg = server_config();
  int days = cfg->as.sa_upgrade_interval, hours = cfg->av.freshdb_checks;
  if (days > 0 && now - *last_rules > int64_t(days) * 86400) {
    *last_rules = now;
    if (g_ops.antispam_rule_download) g_ops.antispam_rule_download();
  }
  if (hours > 0 && now - *last_virus > int64_t(hours) * 3600) {
    *last_virus = now;
    if (g_ops.virus_database_update) g_ops.virus_database_update();
  }
}

static SysHandle g_refresh_thread = nullptr;
static SysHandle g_update_thread = nullptr;

// Both threads look for the stop at least every 5 s.
static void join_thread(SysHandle *thread) {
  if (!*thread) return;
  (void)Sys_x_WaitThread(*thread, 10);
  (void)Sys_x_CloseThread(*thread, 1);
  *thread = nullptr;
}

int server_refresh_start() {
  ServerRefresh *refresh = server_refresh_new(server_root_dir());
  SysHandle thread = Sys_x_CreateThread(refresh_thread, refresh);
  if (!thread) {
    server_refresh_free(refresh);
    err_set(ERR_MEMORY, "refresh thread");
    return ERR_MEMORY;
  }
  (void)Sys_x_SetThreadPriority(thread, -1);
  g_refresh_thread = thread;
  return 0;
}

void server_refresh_stop() {
  join_thread(&g_refresh_thread);
  join_resize_thread();
}

int server_update_start() {
  void *first_wait = reinterpret_cast<void *>(intptr_t(update_first_wait()));
  SysHandle thread = Sys_x_CreateThread(update_thread, first_wait);
  if (!thread) {
    err_set(ERR_MEMORY, "update thread");
    return ERR_MEMORY;
  }
  (void)Sys_x_SetThreadPriority(thread, -1);
  g_update_thread = thread;
  return 0;
}

void server_update_stop() { join_thread(&g_update_thread); }
