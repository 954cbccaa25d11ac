// The domain table: domains.xml, the default domain, "root", lookups, the
// per-domain lists and the sending limits.
#include "core/domain.h"

#include "core/authcenter.h"

#include "core/dir_text.h"
#include "core/published.h"
#include "core/safe_name.h"
#include "core/server.h"
#include "core/server_config.h"
#include "core/store.h"
#include "core/vdomain.h"
#include "foundation/sys/err.h"
#include "foundation/sys/file.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/stamp.h"
#include "foundation/text/str.h"
#include "foundation/text/xml.h"
#include "foundation/sys/clock.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

// Below this many records from the file a walk of the list is faster than
// the map.
constexpr int kListSearchLimit = 5;

// One generation of the table: a load fills it aside, and after publishing neither list nor map is
// changed, which is why lookups walk them without a lock. Both hold the same shared records; list
// keeps the file order with "root" last.
struct DomainSet {
  std::vector<std::shared_ptr<DomainRecord>> list;
  std::unordered_map<std::string, std::shared_ptr<DomainRecord>> map;  // lower-case names
  std::shared_ptr<DomainRecord> default_record;
  // Leaves out "root": four domains make five list entries but count as 4, so they are still
  // searched by walking.
  int file_count = 0;
};

// Both pointers stay null until a module installs its functions, so callers test each one before
// use.
DomainListOps g_list_ops{};
std::mutex g_list_ops_mutex;


// Returns a copy so that load and free run without the mutex held; a slow list load then cannot
// block domain_set_list_ops or a record's destructor.
DomainListOps list_ops() {
  std::lock_guard<std::mutex> guard(g_list_ops_mutex);
  return g_list_ops;
}

// "N/M" with the "/" neither first nor last.
void parse_freq(const std::string &text, int *count, int *seconds) {
  // "10/60" gives count 10 and seconds 60. "/60", "10/" and text without a slash leave both
  // outputs untouched, so a new record keeps 0 and 0, which domain_freq_check takes as no limit.
  size_t slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= text.size()) return;
  *count = atoi(text.substr(0, slash).c_str());
  *seconds = atoi(text.c_str() + slash + 1);
}

// Builds one record from a domain element. A missing number reads as empty text, which atoi turns
// into 0. modify_time is carried through all calls of one load and ends as the highest, by
// stamp_compare, of its starting value and the records' own times.
std::shared_ptr<DomainRecord> read_domain(const XmlElement *element, std::string *modify_time) {
  auto record = std::make_shared<DomainRecord>();
  record->name = dir_text_take_lower(xml_attribute_text(element, "NAME"));
  // The value is compared exactly: "true" in lower case does not mark a default.
  record->is_default = dir_text_take(xml_attribute_text(element, "DEFAULT")) == "TRUE";
  record->txt_footer = dir_text_take(xml_child_text(element, "TXTFOOTNOTE"));
  record->html_footer = dir_text_take(xml_child_text(element, "HTMLFOOTNOTE"));
  record->helo_domain = dir_text_take(xml_attribute_text(element, "HELODOMAIN"));
  record->note_time = dir_text_take(xml_attribute_text(element, "NOTETIME"));
  record->note_address = dir_text_take(xml_attribute_text(element, "NOTEADDRESS"));
  record->modify_time = dir_text_take(xml_attribute_text(element, "MODIFYTIME"));
  if (!record->modify_time.empty() &&
      stamp_compare(record->modify_time.c_str(), modify_time->c_str()) > 0)
    *modify_time = record->modify_time;
  record->state = atoi(dir_text_take(xml_attribute_text(element, "STATE")).c_str());
  parse_freq(dir_text_take(xml_attribute_text(element, "sendmail_freq")), &record->freq_count,
             &record->freq_seconds);
  record->daymails = atoi(dir_text_take(xml_attribute_text(element, "daymails")).c_str());
  record->bind_ip = dir_text_take(xml_attribute_text(element, "smail_bind_ip"));
  uint8_t octets[4];
  if (!record->bind_ip.empty() && ip_is_dotted_quad(record->bind_ip.c_str()) &&
      ip_parse_quad(record->bind_ip.c_str(), octets)) {
    record->bind_ip_number = uint32_t(octets[0]) | uint32_t(octets[1]) << 8 |
                             uint32_t(octets[2]) << 16 | uint32_t(octets[3]) << 24;
  }
  return record;
}

// `domain_table_add_root`: the default is the first record flagged DEFAULT,
// else the first record; "root" is appended (and is the default of an empty
// file).
void add_root(DomainSet *set) {
  for (auto &record : set->list) {
    if (record->is_default) {
      set->default_record = record;
      break;
    }
  }
  // Has to run before "root" is appended, so that "root" becomes the default only when the file
  // gave no record at all.
  if (!set->default_record && !set->list.empty()) set->default_record = set->list.front();
  auto root = std::make_shared<DomainRecord>();
  root->name = "root";
  root->helo_domain = "root";
  // Makes domain_reload_lists pass over this record, which has no list files of its own.
  root->is_system = true;
  set->list.push_back(root);
  set->map["root"] = root;
  if (!set->default_record) set->default_record = root;
}

// Returns set itself on a hit and null on a miss, so callers use the result as a yes or no; *out
// is written only on a hit.
const DomainSet *search_set(const DomainSet *set, const char *name,
                            std::shared_ptr<DomainRecord> *out) {
  if (set->file_count < kListSearchLimit) {
    for (auto &record : set->list) {
      if (str_compare_nocase(record->name.c_str(), name) == 0) {
        *out = record;
        return set;
      }
    }
    return nullptr;
  }
  // The map compares keys exactly, and read_domain stored them in lower case, so the name must be
  // folded first. The walk above gets the same effect from its case-blind comparison.
  auto it = set->map.find(dir_text_lower(name));
  if (it == set->map.end()) return nullptr;
  *out = it->second;
  return set;
}

}  // namespace

struct DomainTable {
  Published<DomainSet> current;
  std::mutex load_mutex;  // one load at a time
  // Guards modify_time and stamp. It is separate from load_mutex so that reading them need not
  // wait for a running load, which keeps load_mutex through the hand-over delay.
  std::mutex meta_mutex;
  std::string modify_time;
  int64_t stamp = 0;
};

// Runs on whichever thread drops the last reference, possibly long after a reload. The list
// functions are looked up at that moment, so they must still be installed while records own lists.
DomainRecord::~DomainRecord() {
  DomainListOps ops = list_ops();
  for (BlackList *list : {black_list.load(), white_list.load()}) {
    if (list && ops.free) ops.free(list);
  }
}

void domain_set_list_ops(const DomainListOps *ops) {
  std::lock_guard<std::mutex> guard(g_list_ops_mutex);
  g_list_ops = ops ? *ops : DomainListOps{};
}

DomainTable *domain_table() {
  static DomainTable *table = new DomainTable;  // lives until the process ends
  return table;
}

DomainTable *domain_table_new() { return new DomainTable; }
void domain_table_free(DomainTable *table) { delete table; }

// Nothing of the current set is touched until the publish near the end, so a parse error can
// return early with the old table still serving. New records start with fresh live state: empty
// lists, zero stamps and a closed send window.
bool domain_table_load_xml(DomainTable *table, const char *text, int delay) {
  std::lock_guard<std::mutex> load_guard(table->load_mutex);
  std::string modify_time = std::to_string(clock_now());
  char *error = nullptr;
  XmlDoc *doc = xml_doc_parse(text ? text : "", &error);
  Sys_x_Free(error);
  if (!doc) return false;

  auto set = std::make_shared<DomainSet>();
  const XmlElement *root = xml_doc_root(doc);
  // Only the first seven letters of the root name are compared. Empty text or another root element
  // is not an error: no records are read and a set holding "root" alone is published.
  if (root && str_ncompare_nocase(xml_element_name(root), "domains", 7) == 0) {
    for (const XmlElement *e = xml_element_first_child(root); e; e = xml_element_next(e)) {
      if (!xml_element_is(e, "domain")) continue;
      auto record = read_domain(e, &modify_time);
      set->list.push_back(record);
      set->map[record->name] = record;  // a later record of the name wins in the map
      ++set->file_count;
    }
  }
  // The document can go now because read_domain copied every text into the record's own strings.
  xml_doc_free(doc);
  add_root(set.get());
  {
    std::lock_guard<std::mutex> guard(table->meta_mutex);
    table->modify_time = modify_time;
  }
  table->current.publish(std::move(set), delay);
  return true;
}

// The stat comes before the read, so if the file is written in between, the stored stamp is older
// than the file's new time rather than hiding that change.
int domain_table_load_file(DomainTable *table, const char *path, int delay) {
  FileStat st{};
  bool exists = Sys_x_Stat(path, &st) == 0;
  char *text = exists ? file_read_all(path) : nullptr;
  // An empty file reads as null: it is a table without domains.
  if (!text && exists && st.size != 0) return err_fail(ERR_FILE_OPEN, path);
  if (!exists) return err_fail(ERR_FILE_OPEN, path);
  bool ok = domain_table_load_xml(table, text ? text : "", delay);
  Sys_x_Free(text);
  // Returns before the stamp is set, so a file that does not parse leaves both the old set and the
  // old stamp in place.
  if (!ok) return err_fail(ERR_FILE_STRUCTURE, path);
  std::lock_guard<std::mutex> guard(table->meta_mutex);
  table->stamp = st.write_time;
  return 0;
}

int64_t domain_table_stamp(DomainTable *table) {
  std::lock_guard<std::mutex> guard(table->meta_mutex);
  return table->stamp;
}

std::string domain_table_modify_time(DomainTable *table) {
  std::lock_guard<std::mutex> guard(table->meta_mutex);
  return table->modify_time;
}

// Tries the name itself first and the virtual-domain map second, so a served domain wins over an
// alias of the same name. The returned pointer keeps the single record alive, not the whole set.
std::shared_ptr<const DomainRecord> domain_table_hold(DomainTable *table, const char *name) {
  if (!table || !name) return nullptr;
  std::shared_ptr<const DomainSet> set = table->current.get();
  if (!set) return nullptr;
  std::shared_ptr<DomainRecord> found;
  if (search_set(set.get(), name, &found)) return found;
  char *real = vdomain_map_lookup(vdomain_map(), name);
  // The real name is searched in the same set and is not mapped again, so an alias of an alias
  // finds nothing. A real name longer than 255 bytes counts as not found.
  if (real && strlen(real) <= 255) search_set(set.get(), real, &found);
  Sys_x_Free(real);
  return found;
}

// The temporary hold ends on return, so the plain pointer then depends on the published set to
// keep the record alive.
const DomainRecord *domain_table_find(DomainTable *table, const char *name) {
  return domain_table_hold(table, name).get();
}

const DomainRecord *domain_table_default(DomainTable *table) {
  std::shared_ptr<const DomainSet> set = table ? table->current.get() : nullptr;
  return set ? set->default_record.get() : nullptr;
}

std::vector<std::string> domain_table_names(DomainTable *table) {
  std::vector<std::string> names;
  std::shared_ptr<const DomainSet> set = table ? table->current.get() : nullptr;
  if (set)
    for (auto &record : set->list) names.push_back(record->name);
  return names;
}

// Works on one held set, so a table load running meanwhile cannot free the records under the loop.
// Each list file is judged by its time against the stamp in the record; a new record has stamp 0,
// so a file that is present gets read on the first pass.
void domain_reload_lists(DomainTable *table, int delay) {
  std::shared_ptr<const DomainSet> set = table ? table->current.get() : nullptr;
  if (!set) return;
  DomainListOps ops = list_ops();
  struct Kind {
    const char *file, *root, *refresh, *clean;
    std::atomic<BlackList *> DomainRecord::*list;
    int64_t DomainRecord::*stamp;
  };
  static const Kind kinds[] = {
      {"blacklist.xml", "blacklist", "refresh domain blacklist", "clean domain blacklist",
       &DomainRecord::black_list, &DomainRecord::black_stamp},
      {"whitelist.xml", "whitelist", "refresh domain whitelist", "clean domain whitelist",
       &DomainRecord::white_list, &DomainRecord::white_stamp},
  };
  for (auto &record : set->list) {
    if (record->is_system) continue;
    std::string dir;
    if (domain_dir_path(record.get(), &dir, true) != 0) continue;
    for (const Kind &kind : kinds) {
      std::string path = dir + kind.file;
      FileStat st{};
      bool exists = Sys_x_Stat(path.c_str(), &st) == 0;
      int64_t stamp;
      {
        std::lock_guard<std::mutex> guard(record->live_mutex);
        stamp = (*record).*kind.stamp;
      }
      BlackList *next = nullptr;
      if (exists && st.write_time > stamp) {
        log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 0, "%s", kind.refresh);
        next = ops.load ? ops.load(path.c_str(), kind.root, delay) : nullptr;
        stamp = st.write_time;
      } else if (!exists && stamp != 0) {
        log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 0, "%s", kind.clean);
        stamp = 0;
      } else {
        continue;
      }
      {
        std::lock_guard<std::mutex> guard(record->live_mutex);
        (*record).*kind.stamp = stamp;
      }
      // The new list goes in before the old one is freed, and the delay between the two gives
      // readers that already fetched the old pointer time to finish with it.
      BlackList *old = ((*record).*kind.list).exchange(next);
      if (old && ops.free) {
        if (delay > 0) Sys_x_Sleep(delay);
        ops.free(old);
      }
    }
  }
}

bool domain_is_hosted(const char *domain) {
  if (!domain || !*domain) return false;
  // The first test also accepts an alias whose real domain is served; the second accepts a virtual
  // domain even when its real domain is not in the table.
  return domain_table_hold(domain_table(), domain) != nullptr ||
         vdomain_map_contains(vdomain_map(), domain);
}

int domain_check_by_auth_type(const char *domain) {
  switch (server_config()->general.user_auth_type) {
    case CONFIG_AUTH_DB:
    case CONFIG_AUTH_AUTHCENTER:
    case CONFIG_AUTH_LDAP_SIMPLE:
    case CONFIG_AUTH_AD:
    case CONFIG_AUTH_CLUSTER:
      return domain_is_hosted(domain) ? 0 : -1;
    default:
      return 0;
  }
}

// The name becomes part of a path, so safe_name_ok must accept it before any root is looked at;
// the load itself takes names unchecked.
int domain_dir_path(const DomainRecord *record, std::string *out, bool trailing) {
  if (!record || !out || !safe_name_ok(record->name.c_str()))
    return err_fail(ERR_USER_NOT_FOUND, "domain name");
  std::vector<StoreRoot> roots = store_roots();
  if (roots.empty()) return err_fail(ERR_MAIL_ROOT_NOT_FOUND);
  std::string path;
  // Without a match the loop ends with path under the last root, so the result may name a
  // directory that does not exist yet. root.dir is joined as it is and must end in a separator.
  for (const StoreRoot &root : roots) {
    path = root.dir + dir_text_lower(record->name.c_str());
    if (Sys_x_IsDir(path.c_str())) break;
  }
  if (trailing) path += '/';
  if (path.size() >= size_t(SYS_MAX_PATH))
    return err_fail(ERR_USER_NOT_FOUND, "path too long");
  {
    std::lock_guard<std::mutex> guard(record->live_mutex);
    // Remembers the first result without the trailing slash; later calls still search the roots
    // again.
    if (record->dir_path.empty()) record->dir_path = trailing ? path.substr(0, path.size() - 1)
                                                              : path;
  }
  *out = std::move(path);
  return 0;
}

// Counts in fixed windows that open with a send. With "10/60" the first ten sends answer 0 and the
// eleventh answers 11; sends over the limit are counted too, so the next gives 12. The first send
// 60 seconds or more after the window opened starts again at 1.
int domain_freq_check(const DomainRecord *record) {
  if (!record || record->freq_count < 1 || record->freq_seconds < 1) return 0;
  std::lock_guard<std::mutex> guard(record->live_mutex);
  int64_t now = clock_now();
  if (now - record->freq_window_start < record->freq_seconds) {
    ++record->freq_sent;
    return record->freq_sent > record->freq_count ? record->freq_sent : 0;
  }
  record->freq_window_start = now;
  record->freq_sent = 1;
  return 0;
}

// Keeps the count in a file, so it outlives reloads and restarts. The file holds a 4-byte count
// followed by the 8-byte start time of the period, both in the machine's own byte order. When the
// file cannot be opened or locked the answer is 0, as if under the limit.
int domain_daymails_check(const DomainRecord *record) {
  if (!record || record->daymails < 1 || record->daymails_period < 1) return 0;
  std::string dir;
  if (domain_dir_path(record, &dir, true) != 0) return 0;
  std::string path = dir + "daymails.freq";
  int64_t now = clock_now();
  if (!Sys_x_FileExists(path.c_str())) {
    (void)Sys_x_MakeDir(dir.substr(0, dir.size() - 1).c_str());
    BufFile *file = Sys_x_OpenWrite(path.c_str(), 0, 1);
    if (!file) return 0;
    int32_t count = 1;
    (void)Sys_x_Write(file, &count, int(sizeof count));
    (void)Sys_x_Write(file, &now, int(sizeof now));
    (void)Sys_x_Close(file);
    return 0;
  }
  BufFile *file = nullptr;
  // Up to seven tries with a pause before each but the first, for a file that is briefly
  // unavailable.
  for (int attempt = 0; attempt < 7 && !file; ++attempt) {
    if (attempt) Sys_x_Sleep(2);
    file = Sys_x_OpenReadWrite(path.c_str());
  }
  if (!file) return 0;
  // The lock spans reading, counting and rewriting, so callers that take it in turn do not lose
  // each other's counts.
  if (Sys_x_Lock(file, 1) != 0) {
    (void)Sys_x_Close(file);
    return 0;
  }
  int32_t count = 0;
  int64_t start = 0;
  bool read_ok = Sys_x_Read(file, &count, int(sizeof count)) == int(sizeof count) &&
                 Sys_x_Read(file, &start, int(sizeof start)) == int(sizeof start);
  // A short file or an expired period starts over with this mail as number 1. At exactly 86400
  // seconds the old period still counts; it ends one second later.
  if (!read_ok || now - start > record->daymails_period) {
    count = 1;
    start = now;
  } else {
    ++count;
  }
  (void)Sys_x_Seek(file, 0, 0);
  (void)Sys_x_Write(file, &count, int(sizeof count));
  (void)Sys_x_Write(file, &start, int(sizeof start));
  (void)Sys_x_Unlock(file);
  (void)Sys_x_Close(file);
  return count > record->daymails ? count : 0;
}

int domain_table_setup() {
  // The auth centre's domains, when it serves the accounts; conf/domains.xml
  // when it cannot be asked.
  if (server_config()->general.user_auth_type == CONFIG_AUTH_AUTHCENTER &&
      authcenter_get_domains(domain_table()))
    return 0;
  std::string path = std::string(server_root_dir()) + "conf/domains.xml";
  // A failed load keeps a table that is already there; only when no set was ever published is one
  // with "root" alone made. The step returns 0 either way, so the failure shows only in the log.
  if (domain_table_load_file(domain_table(), path.c_str(), 0) != 0) {
    // Missing or damaged: serve "root" alone rather than nothing.
    if (!domain_table_default(domain_table())) (void)domain_table_load_xml(domain_table(), "", 0);
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 972, "can't load %s", path.c_str());
  }
  return 0;
}

int domain_lists_setup() {
  domain_reload_lists(domain_table(), 0);
  return 0;
}
