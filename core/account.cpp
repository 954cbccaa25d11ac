// Account files: account.xml and module.xml, the cache of account.xml
// texts with its expiry thread, and the user-list helpers.
#include "core/account.h"

#include "core/dir_text.h"
#include "core/domain.h"
#include "core/safe_name.h"
#include "core/server.h"
#include "core/server_config.h"
#include "core/store.h"
#include "core/user.h"
#include "foundation/charset/charset.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/date.h"
#include "foundation/text/pairlist.h"
#include "foundation/sys/clock.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

namespace {

// ---- Account-file cache ----

struct CacheEntry {
  // Set by cache_read when the file can no longer be checked or read. account_text erases such an
  // entry under the same lock, so a failed entry is not served later.
  bool failed = false;
  // The clock_now() value of the latest lookup. account_cache_sweep measures idle time from it, so
  // an account in steady use stays cached.
  int64_t last_use = 0;
  std::string domain, user, path, text;
  // Together with size, the stamp of the file the text came from. Both must match the file on disk
  // before the text is used again.
  int64_t write_time_ns = 0;
  int64_t size = 0;
};

// The mutex is a timed one so that a lookup can give up waiting and read the file directly instead
// of hanging behind a slow holder.
struct AccountCache {
  std::timed_mutex mutex;
  std::unordered_map<std::string, CacheEntry> entries;  // lower-case user@domain
};

AccountCache &cache() {
  static AccountCache *instance = new AccountCache;  // lives until the process ends
  return *instance;
}

// The limit for one attempt at the lock. account_text may make two attempts, so a load can wait up
// to 40 s before it returns the text it read itself.
constexpr auto kCacheWait = std::chrono::seconds(20);
std::atomic<bool> g_cache_started{false};
std::atomic<bool> g_cache_stop{false};
SysHandle g_cache_thread = nullptr;


// The outputs are written only on success; a path that is missing or whose kind is not 1 gives
// false and leaves them alone.
bool stat_file(const std::string &path, int64_t *time_ns, int64_t *size) {
  FileStat st{};
  if (Sys_x_Stat(path.c_str(), &st) != 0 || st.kind != 1) return false;
  *time_ns = st.write_time_ns;
  *size = st.full_size;
  return true;
}

// Reads the file, true with its text and stamp.
bool read_file(const std::string &path, std::string *text, int64_t *time_ns, int64_t *size) {
  // The stamp is taken before the content. If the file is rewritten between the two steps, the new
  // text sits under the old stamp and the next lookup reads again; the other order could keep old
  // text under a new stamp.
  if (!stat_file(path, time_ns, size)) return false;
  char *data = file_read_all(path.c_str());
  if (!data) return false;
  *text = data;
  Sys_x_Free(data);
  return true;
}

// A cached text of an entry (under the cache mutex): the stored one while
// the file is unchanged, else the file read again. False when the file is
// gone or unreadable (the entry is then marked failed).
bool cache_read(CacheEntry *entry, std::string *text) {
  // Counted as a use even when the check below fails; that does no harm, since the failed entry is
  // erased anyway.
  entry->last_use = clock_now();
  int64_t time_ns = 0, size = 0;
  if (!stat_file(entry->path, &time_ns, &size)) {
    entry->failed = true;
    return false;
  }
  if (time_ns == entry->write_time_ns && size == entry->size) {
    *text = entry->text;
    return true;
  }
  // read_file writes straight into the entry, so a failure can leave the new stamp beside the old
  // text. Marking the entry failed keeps that pair from passing the comparison above later.
  if (!read_file(entry->path, &entry->text, &entry->write_time_ns, &entry->size)) {
    entry->failed = true;
    return false;
  }
  *text = entry->text;
  return true;
}

// The account.xml text through the cache (when on) or straight from the
// file. False when nothing could be read.
bool account_text(const std::string &key, const char *domain, const char *user,
                  const std::string &path, std::string *text) {
  // Read once, so the lookup and the later store agree even when the configuration is replaced in
  // between.
  bool use_cache = server_config()->general.use_txtusercache;
  AccountCache &c = cache();
  if (use_cache && c.mutex.try_lock_for(kCacheWait)) {
    std::lock_guard<std::timed_mutex> guard(c.mutex, std::adopt_lock);
    auto it = c.entries.find(key);
    if (it != c.entries.end()) {
      CacheEntry &entry = it->second;
      // The key joins both names with '@', so "a@b" + "c" and "a" + "b@c" would give the same key.
      // Comparing the parts keeps one account from getting the other's text.
      if (str_compare_nocase(entry.domain.c_str(), domain) == 0 &&
          str_compare_nocase(entry.user.c_str(), user) == 0 && cache_read(&entry, text))
        return true;
      // An entry that merely belongs to other names is not marked failed and stays. After the
      // erase the reference to it is dead.
      if (entry.failed) c.entries.erase(it);
    }
  }
  int64_t time_ns = 0, size = 0;
  // This read runs without the lock, so a first load from a slow disk does not hold up lookups of
  // other accounts.
  bool ok = read_file(path, text, &time_ns, &size);
  if (use_cache && c.mutex.try_lock_for(kCacheWait)) {
    std::lock_guard<std::timed_mutex> guard(c.mutex, std::adopt_lock);
    if (!ok) {
      // Another thread may have stored an entry since the lookup; with the file unreadable now,
      // that one goes too.
      c.entries.erase(key);
    } else if (!c.entries.count(key)) {
      // Reached only when no other thread filled the key meanwhile. An entry already there is left
      // as it is, because its stamp is checked at its next use.
      CacheEntry entry;
      entry.last_use = clock_now();
      entry.domain = domain;
      entry.user = user;
      entry.path = path;
      entry.text = *text;
      entry.write_time_ns = time_ns;
      entry.size = size;
      c.entries.emplace(key, std::move(entry));
    }
  }
  return ok;
}

bool cache_stopping() { return g_cache_stop.load() || server_stop_requested(); }

int cache_expiry_thread(void *) {
  while (!cache_stopping()) {
    // Read anew each round, so a changed interval counts from the next round on. With 0 or less
    // nothing is swept and the setting is looked at again after 60 steps.
    int interval = server_config()->general.clear_txtusercache_interval;
    if (interval > 0) (void)account_cache_sweep(clock_now());
    int wait = interval > 0 ? interval : 60;
    // Sleeping in single steps lets a stop be noticed between them rather than after the whole
    // interval.
    for (int i = 0; i < wait && !cache_stopping(); ++i) Sys_x_Sleep(1);
  }
  return 0;
}

// ---- account.xml ----

bool text_is_true(const char *text) { return text && str_ncompare_nocase(text, "true", 4) == 0; }

// Only the first four letters count, in either case: "True" gives 1, while "1", "yes" or an
// element without text gives 0.
uint32_t element_flag(const XmlElement *element) {
  char *text = xml_element_text(element);
  bool on = text_is_true(text);
  Sys_x_Free(text);
  return on ? 1 : 0;
}

// Fills a text field from an element; an element without text gives
// empty_value.
bool set_from_element(char **field, const XmlElement *element, const char *empty_value) {
  char *text = xml_element_text(element);
  bool ok = user_info_set(field, text ? text : empty_value);
  Sys_x_Free(text);
  return ok;
}

bool read_general(UserInfo *user, const XmlElement *section, bool utf8) {
  for (const XmlElement *e = xml_element_first_child(section); e; e = xml_element_next(e)) {
    bool ok = true;
    if (xml_element_is(e, "username")) {
      // One element fills both names, so login_name equals username after a file is read.
      ok = set_from_element(&user->username, e, "") && set_from_element(&user->login_name, e, "");
    } else if (xml_element_is(e, "realname")) {
      char *text = xml_element_text(e);
      // Text of a document that is not UTF-8 is taken as GB2312. When the conversion yields
      // nothing, the unconverted text is stored rather than losing the name.
      char *converted = text && !utf8 ? charset_gb2312_to_utf8(text) : nullptr;
      ok = user_info_set(&user->realname, converted ? converted : (text ? text : ""));
      Sys_x_Free(converted);
      Sys_x_Free(text);
    } else if (xml_element_is(e, "password")) {
      ok = set_from_element(&user->password, e, "");
    } else if (xml_element_is(e, "usertype")) {
      ok = set_from_element(&user->usertype, e, "U");
    }
    if (!ok) return false;
  }
  return true;
}

// Only elements that are present change a field. As parse_account sets enable to 1 beforehand, an
// account is switched off only by an enable element whose text is not true.
void read_services(UserInfo *user, const XmlElement *section) {
  struct Flag {
    const char *name;
    uint32_t UserInfo::*field;
  };
  static const Flag kFlags[] = {
      {"enable", &UserInfo::enable},
      {"enable_smtp", &UserInfo::enable_smtp},
      {"enable_pop3", &UserInfo::enable_pop3},
      {"enable_imap4", &UserInfo::enable_imap4},
      {"enable_webaccess", &UserInfo::enable_webaccess},
      {"enable_localdomain", &UserInfo::enable_localdomain},
  };
  for (const XmlElement *e = xml_element_first_child(section); e; e = xml_element_next(e)) {
    for (const Flag &flag : kFlags) {
      if (xml_element_is(e, flag.name)) user->*flag.field = element_flag(e);
    }
  }
}

void read_mailbox(UserInfo *user, const XmlElement *section) {
  for (const XmlElement *e = xml_element_first_child(section); e; e = xml_element_next(e)) {
    // A 32-bit value extended with its sign.
    if (xml_element_is(e, "max_mailbox_size"))
      user->max_mailbox_size = int64_t(int32_t(xml_element_int(e)));
    else if (xml_element_is(e, "max_mailbox_msgs"))
      user->max_mailbox_msgs = int64_t(int32_t(xml_element_int(e)));
  }
}

UserInfo *nobody_record(const char *domain) {
  if (!server_config()->smtp.enable_nobody || !domain ||
      !domain_table_find(domain_table(), domain))
    return nullptr;
  UserInfo *user = user_info_new();
  if (!user) return nullptr;
  if (!user_info_set(&user->domain, "root") || !user_info_set(&user->realname, "nobody") ||
      !user_info_set(&user->username, "nobody") || !user_info_set(&user->login_name, "nobody") ||
      !user_info_set(&user->usertype, "U")) {
    user_info_free(user);
    return nullptr;
  }
  user->enable = 1;
  user->kind = USER_KIND_NOBODY;
  return user;
}

// Null text and broken text differ: null may still give the nobody record, while text that does
// not parse is logged and gives null, so a damaged file never turns an account into nobody.
UserInfo *parse_account(const char *text, const char *domain, const char *user_name,
                        const char *path) {
  if (!text) return nobody_record(domain);
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text, &error);
  if (!doc) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 500, "Error in account(%s@%s) file(%s): %s",
               user_name ? user_name : "", domain ? domain : "", path ? path : "",
               error ? error : "");
    Sys_x_Free(error);
    return nullptr;
  }
  UserInfo *user = user_info_new();
  bool ok = user && user_info_set(&user->domain, domain) &&
            user_info_set(&user->usertype, "U");
  // The default must be set before the sections are read, or it would overwrite what the services
  // section says.
  if (ok) user->enable = 1;
  const XmlElement *root = xml_doc_root(doc);
  if (ok && root && xml_element_is(root, "user")) {
    bool utf8 = xml_doc_is_utf8(doc);
    for (const XmlElement *s = xml_element_first_child(root); s && ok; s = xml_element_next(s)) {
      if (dir_text_name_begins(s, "general"))
        ok = read_general(user, s, utf8);
      else if (dir_text_name_begins(s, "services"))
        read_services(user, s);
      else if (dir_text_name_begins(s, "mailbox"))
        read_mailbox(user, s);
    }
  }
  xml_doc_free(doc);
  // Without a username the name asked for is the account's name.
  if (ok && !*user->username)
    ok = user_info_set(&user->username, user_name) && user_info_set(&user->login_name, user_name);
  // Must follow the username step, whose result it copies. A file with neither name, loaded for
  // "bob", ends with username, login_name and realname all "bob".
  if (ok && !*user->realname) ok = user_info_set(&user->realname, user->username);
  if (!ok) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 50011, "can't User buf");
    user_info_free(user);
    return nullptr;
  }
  user->has_account_file = 1;
  return user;
}

// The file is optional: without a home path or a readable file the record keeps its values. The
// home path must end with a separator, as the file name is appended directly.
void apply_module_file(UserInfo *user) {
  std::string home;
  if (user_home_path(user, &home, true) != 0) return;
  std::string path = home + "module.xml";
  char *text = file_read_all(path.c_str());
  if (!text) return;
  account_parse_module_xml(user, text, path.c_str());
  Sys_x_Free(text);
}

}  // namespace

// The log line for text that does not parse shows an empty file name here. The record returned is
// the caller's to free with user_info_free.
UserInfo *account_parse_xml(const char *text, const char *domain, const char *user) {
  return parse_account(text, domain, user, "");
}

// Lays the module settings over an existing record. Elements that are absent leave their fields
// alone, and text that does not parse changes nothing.
void account_parse_module_xml(UserInfo *user, const char *text, const char *path) {
  if (!user || !text) return;
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text, &error);
  if (!doc) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 500, "Error in module(%s@%s) file(%s): %s",
               user->username, user->domain, path ? path : "", error ? error : "");
    Sys_x_Free(error);
    return;
  }
  const XmlElement *root = xml_doc_root(doc);
  if (root && dir_text_name_begins(root, "module")) {
    struct Flag {
      const char *name;
      uint8_t UserInfo::*field;
    };
    static const Flag kFlags[] = {
        {"disable_pop3_delete", &UserInfo::disable_pop3_delete},
        {"enable_rcpt_localdomain", &UserInfo::enable_rcpt_localdomain},
        {"save_client_sentmail", &UserInfo::save_client_sentmail},
        {"disable_relay", &UserInfo::disable_relay},
    };
    for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
      if (dir_text_name_begins(e, "sendmail_freq")) {
        std::string freq = dir_text_take(xml_child_text(e, "freq"));
        size_t slash = freq.find('/');
        // Both sides of the slash must be there: "100/3600" gives count 100 and seconds 3600,
        // while "/60" or "10/" leaves both fields as they were. strtoul ends the count at the
        // slash.
        if (slash != std::string::npos && slash != 0 && slash + 1 < freq.size()) {
          user->sendmail_freq_count = uint32_t(strtoul(freq.c_str(), nullptr, 10));
          user->sendmail_freq_seconds = uint32_t(strtoul(freq.c_str() + slash + 1, nullptr, 10));
        }
      } else if (dir_text_name_begins(e, "expiredtime")) {
        std::string when = dir_text_take(xml_element_text(e));
        int64_t time = when.empty() ? -1 : date_parse_to_time(when.c_str());
        // A missing date or one that does not parse to a positive time is stored as 0.
        user->expiredtime = time > 0 ? time : 0;
      } else if (dir_text_name_begins(e, "max_sendmail_size")) {
        int kilobytes = xml_element_int(e);
        // The file gives kilobytes, the record holds bytes: 10240 becomes 10485760. Zero and
        // negative values are stored unscaled.
        user->max_sendmail_size = kilobytes >= 1 ? uint32_t(kilobytes) * 1024u : uint32_t(kilobytes);
      } else if (dir_text_name_begins(e, "enable_xmpp")) {
        user->enable_xmpp = element_flag(e);
      } else if (dir_text_name_begins(e, "bindnetwork")) {
        char *text_value = xml_element_text(e);
        (void)user_info_set(&user->bindnetwork, text_value);
        Sys_x_Free(text_value);
      } else {
        for (const Flag &flag : kFlags) {
          if (dir_text_name_begins(e, flag.name)) user->*flag.field = uint8_t(element_flag(e));
        }
      }
    }
  }
  xml_doc_free(doc);
}

UserInfo *account_load(const char *domain, const char *user) {
  // Both names become parts of a path below, so they are checked before anything else uses them.
  if (!safe_name_ok(domain) || !safe_name_ok(user)) return nullptr;
  // The held pointer keeps the record alive while its name is used, whatever happens to the table.
  std::shared_ptr<const DomainRecord> record = domain_table_hold(domain_table(), domain);
  if (!record) return nullptr;
  std::string home;
  if (user_home_path_by_name(record->name.c_str(), user, &home, true) != 0) return nullptr;
  std::string path = home + "account.xml";
  std::string key = dir_text_lower(user) + "@" + dir_text_lower(domain);

  std::string text;
  bool have_text = account_text(key, domain, user, path, &text);
  // A missing file is passed on as null, not as empty text: null leads to the nobody record, empty
  // text would go to the XML parser.
  UserInfo *found = parse_account(have_text ? text.c_str() : nullptr, domain, user, path.c_str());
  if (found) apply_module_file(found);
  return found;
}

int account_cache_start() {
  bool expected = false;
  // Only the call that turns the flag from false to true creates the thread; a second start
  // returns 0 and does nothing.
  if (!g_cache_started.compare_exchange_strong(expected, true)) return 0;
  (void)cache();
  // Cleared before the thread exists, since a flag left from an earlier stop would end the new
  // thread at once.
  g_cache_stop = false;
  g_cache_thread = Sys_x_CreateThread(cache_expiry_thread, nullptr);
  if (!g_cache_thread) {
    // Given back so that a later start can try again.
    g_cache_started = false;
    return err_get();
  }
  return 0;
}

void account_cache_stop() {
  if (!g_cache_thread) return;
  g_cache_stop = true;
  // Waits without a limit: a sweep under way does not look at the stop flag and is finished first.
  while (Sys_x_WaitThread(g_cache_thread, 2) != 0) {
  }
  Sys_x_CloseThread(g_cache_thread, 0);
  g_cache_thread = nullptr;
  // Cleared last. Were it cleared earlier, a start could create a new thread whose handle the line
  // above would overwrite.
  g_cache_started = false;
}

// Works in two passes: the keys are copied under the lock, then each is handled under a lock of
// its own, so lookups can get in between. Returns how many entries were removed.
int account_cache_sweep(int64_t now) {
  int interval = server_config()->general.clear_txtusercache_interval;
  if (interval <= 0) return 0;
  AccountCache &c = cache();
  std::vector<std::string> keys;
  if (!c.mutex.try_lock_for(kCacheWait)) return 0;
  for (auto &item : c.entries) keys.push_back(item.first);
  c.mutex.unlock();
  int removed = 0;
  for (const std::string &key : keys) {
    // A key whose lock does not come in time is left for the next sweep.
    if (!c.mutex.try_lock_for(kCacheWait)) continue;
    auto it = c.entries.find(key);
    // The entry is looked up again because it may have been erased or used since the keys were
    // copied. With last_use 1000 and interval 300 it stays at 1300 and goes at 1301.
    if (it != c.entries.end() && it->second.last_use + interval < now) {
      c.entries.erase(it);
      ++removed;
    }
    c.mutex.unlock();
  }
  return removed;
}

int account_cache_count() {
  AccountCache &c = cache();
  // Unlike the lookups, this waits for the lock as long as it takes. Entries past their interval
  // count until a sweep removes them.
  std::lock_guard<std::timed_mutex> guard(c.mutex);
  return int(c.entries.size());
}

PairList *account_parse_user_list(const char *text) {
  PairList *head = nullptr, *tail = nullptr;
  if (!text) return nullptr;
  // Split before unescaping, so an escaped character that turns into a comma stays inside its
  // item.
  for (const std::string &item : dir_text_split(text, ',')) {
    std::string address = dir_text_take(xml_unescape(item.c_str()));
    size_t begin = address.find_first_not_of(" \t\r\n");
    size_t end = address.find_last_not_of(" \t\r\n");
    if (begin == std::string::npos) continue;
    address = address.substr(begin, end - begin + 1);
    size_t at = address.rfind('@');
    if (at == std::string::npos || at == 0 || at + 1 >= address.size()) continue;
    if (!pairlist_append(&head, &tail, address.substr(0, at).c_str(), address.c_str() + at + 1)) {
      log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 50015, "can't alloc memory");
      // The pairs gathered so far are still returned.
      break;
    }
  }
  return head;
}

// Local users are the folders under the domain's folder in each store root; no account.xml is
// looked at. A null pattern takes all of them, and names are not compared between roots.
PairList *account_list_domain_users(const char *domain, const char *pattern) {
  PairList *head = nullptr, *tail = nullptr;
  if (!safe_name_ok(domain)) return nullptr;
  for (const StoreRoot &root : store_roots()) {
    std::string dir = root.dir + dir_text_lower(domain);
    char name[SYS_MAX_PATH];
    FindRecord *find = Sys_x_FindFirst(dir.c_str(), name, sizeof name);
    if (!find) continue;
    do {
      // In a do-while loop, continue goes on to the condition, so the next name is still fetched.
      if (!Sys_x_FindIsDir(find) || !strcmp(name, ".") || !strcmp(name, "..")) continue;
      if (pattern && !str_glob_match_nocase(name, pattern)) continue;
      if (!pairlist_append(&head, &tail, name, domain)) {
        log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 50015, "can't alloc memory");
        // Leaves only this root's loop, so the search is still closed below.
        break;
      }
    } while (Sys_x_FindNext(find, name, sizeof name) == 1);
    Sys_x_FindClose(find);
  }
  UserDirectoryOps ops = user_directory_ops();
  if (server_config()->distribute.client_enable && ops.node_users_list) {
    if (PairList *more = ops.node_users_list(domain, pattern)) {
      // The nodes' list is linked in whole rather than copied. A null tail means that no local
      // user was found, and their list becomes the result.
      if (tail) {
        tail->next = more;
        more->previous = tail;
      } else {
        head = more;
      }
    }
  }
  return head;
}

// The names come from the domain table, so what is matched and returned are domain names. A null
// pattern takes them all.
std::vector<std::string> account_match_user_names(const char *pattern) {
  std::vector<std::string> names;
  for (const std::string &name : domain_table_names(domain_table())) {
    if (!pattern || str_glob_match_nocase(name.c_str(), pattern)) names.push_back(name);
  }
  return names;
}
