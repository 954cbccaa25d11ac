// The domain table (`g_domain_table`): the domains this server serves, read
// from conf/domains.xml, plus the built-in system domain "root" and one
// default domain. Every module asks it whether a domain is local and reads
// the per-domain settings from its DomainRecord.
//
// A load builds a whole new set of records aside and publishes it in one
// step, so a lookup during a reload sees either the old or the new set,
// never a local domain as missing. The old records stay valid for the
// hand-over delay given to the load (10 s from the refresh thread, 0 at
// start-up); a caller that keeps a record longer holds it with
// domain_table_hold.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A score list (black or white list of a domain); owned by the score-lists
// module, loaded through DomainListOps.
struct BlackList;

struct DomainRecord {
  bool is_default = false;  // DEFAULT="TRUE"
  std::string name;         // NAME, lower case
  std::string helo_domain;  // HELODOMAIN
  std::string note_time;    // NOTETIME
  std::string note_address; // NOTEADDRESS
  std::string modify_time;  // MODIFYTIME
  std::string txt_footer;   // TXTFOOTNOTE
  std::string html_footer;  // HTMLFOOTNOTE
  int state = 0;            // STATE
  int daymails = 0;         // daymails: mails per period, 0 = no limit
  int daymails_period = 86400;
  int freq_count = 0;       // sendmail_freq "N/M": N sends ...
  int freq_seconds = 0;     // ... per M seconds; 0 = no limit
  std::string bind_ip;      // smail_bind_ip
  uint32_t bind_ip_number = 0xFFFFFFFFu;  // network order; all ones when unset
  bool is_system = false;   // only "root"

  // The domain's own lists; null (empty) until a list file is loaded.
  std::atomic<BlackList *> black_list{nullptr};
  std::atomic<BlackList *> white_list{nullptr};

  // Live state, changed through const records.
  mutable std::mutex live_mutex;
  mutable int freq_sent = 0;
  mutable int64_t freq_window_start = 0;
  mutable std::string dir_path;     // filled on first use
  mutable int64_t black_stamp = 0;  // modification time of the list file read
  mutable int64_t white_stamp = 0;

  DomainRecord() = default;
  DomainRecord(const DomainRecord &) = delete;
  DomainRecord &operator=(const DomainRecord &) = delete;
  ~DomainRecord();
};

// How the per-domain list files are read; the score-lists module fills it.
// Unset: the lists stay empty.
struct DomainListOps {
  // A new list from the file at path (root element "blacklist" or
  // "whitelist"), null when it cannot be read.
  BlackList *(*load)(const char *path, const char *root_name, int delay);
  void (*free)(BlackList *list);
};
// Installs the table (copied; null clears it).
void domain_set_list_ops(const DomainListOps *ops);

struct DomainTable;

// The process-wide table (`g_domain_table`).
DomainTable *domain_table();
// A separate empty table (tests); free with domain_table_free.
DomainTable *domain_table_new();
void domain_table_free(DomainTable *table);

// Reads a domains.xml text (`domains_load_xml`): builds the records, picks
// the default, appends "root" and publishes the new set; then waits delay
// seconds before freeing the old set. False on a parse error (the old set
// stays).
bool domain_table_load_xml(DomainTable *table, const char *text, int delay);
// Reads the file and loads it; the file's modification time becomes the
// table's stamp. 0, ERR_FILE_OPEN when it cannot be read, ERR_FILE_STRUCTURE
// when it does not parse (both recorded).
[[nodiscard]] int domain_table_load_file(DomainTable *table, const char *path, int delay);
// Modification time of the domains.xml last read (0 before).
int64_t domain_table_stamp(DomainTable *table);
// The greatest MODIFYTIME seen (decimal text), else the time of the load.
std::string domain_table_modify_time(DomainTable *table);

// The record of a served domain (any case), or null. When the name is not
// served, its real domain from the virtual-domain map is tried once. The
// record stays valid for the hand-over delay of the next load.
const DomainRecord *domain_table_find(DomainTable *table, const char *name);
// The same, held for as long as the caller keeps the pointer.
std::shared_ptr<const DomainRecord> domain_table_hold(DomainTable *table, const char *name);
// The default record (null only before the first load).
const DomainRecord *domain_table_default(DomainTable *table);
// Names of every record, "root" included, in file order.
std::vector<std::string> domain_table_names(DomainTable *table);

// Reloads each domain's blacklist.xml and whitelist.xml that changed, and
// empties a list whose file went away. Logs "refresh domain blacklist" /
// "clean domain blacklist" (and whitelist) on the system channel.
void domain_reload_lists(DomainTable *table, int delay);

// 0 when domain is served (domain table or virtual domain) for the auth
// types DB, AUTHCENTER, LDAP_SIMPLE, AD and CLUSTER, else -1; other auth
// types answer 0.
int domain_check_by_auth_type(const char *domain);
// True when domain is in the domain table or is a virtual domain.
bool domain_is_hosted(const char *domain);

// *out = the domain's directory: under the first store root where it
// exists, else under the last root; '/' appended with trailing. 0, or
// ERR_MAIL_ROOT_NOT_FOUND / ERR_USER_NOT_FOUND (recorded).
[[nodiscard]] int domain_dir_path(const DomainRecord *record, std::string *out, bool trailing);
// Counts one send against the domain's sendmail_freq: the count when more
// than N sends fell into the current window of M seconds, else 0.
int domain_freq_check(const DomainRecord *record);
// Counts one mail against the domain's daily limit in daymails.freq of the
// domain directory: the count when it exceeds the limit, else 0.
int domain_daymails_check(const DomainRecord *record);

// Set-up steps: load <root>conf/domains.xml into domain_table() (a missing
// file gives a table of "root" alone), and the per-domain lists. Return 0.
int domain_table_setup();
int domain_lists_setup();
