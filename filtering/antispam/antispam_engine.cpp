// The anti-spam engine's start-up and reloads, and the table of what it
// asks of other modules.
#include "filtering/antispam/antispam_engine.h"

#include <atomic>
#include <mutex>
#include <string>

#include "core/path_root.h"
#include "filtering/antispam/antispam_ops.h"
#include "filtering/antispam/contentrbl.h"
#include "filtering/antispam/greylist.h"
#include "filtering/antispam/intent.h"
#include "filtering/antispam/scorelists.h"
#include "filtering/antispam/spamip_list.h"
#include "filtering/antispam/themelist.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x_file.h"

namespace {

// Guards the replacement of the table in antispam_set_ops.
std::mutex g_ops_mutex;
AntispamOps g_ops{};
std::atomic<bool> g_ready{false};

// Write times of the two rule files as last read.
std::mutex g_rules_mutex;
// Indexed like kRuleFiles; 0 means no file was there at the last read.
int64_t g_rule_times[2] = {0, 0};

// The position in this table is the index passed to load_rules, so entries must stay in step with
// g_rule_times.
const struct {
  AntispamRuleFile kind;
  const char *file;
  const char *refresh_line;
  int refresh_code;
} kRuleFiles[] = {
    {ANTISPAM_RULES_SPAM, "conf/spamfilter.xml", "refresh SpamFilter", 9830},
    {ANTISPAM_RULES_WHITE, "conf/wlcfilter.xml", "refresh WLCFilter", 9831},
};

// Returns 0 for a file that can't be examined, which the callers treat as "nothing to load".
int64_t write_time(const std::string &path) {
  FileStat st{};
  return Sys_x_Stat(path.c_str(), &st) == 0 ? st.write_time_ns : 0;
}

// Loads one rule file through the filters; the time advances in any case,
// so a file that does not load is read again only after its next change.
void load_rules(int index, bool refresh) {
  std::string path = path_root_get() + kRuleFiles[index].file;
  int64_t now = write_time(path);
  {
    std::lock_guard<std::mutex> guard(g_rules_mutex);
    // A refresh skips a missing or unchanged file. One that was missing at start-up has a stored
    // 0, so it is loaded by the first refresh that finds it.
    if (refresh && (now == 0 || now == g_rule_times[index])) return;
    g_rule_times[index] = now;
  }
  if (refresh)
    log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, kRuleFiles[index].refresh_code, "%s",
               kRuleFiles[index].refresh_line);
  const AntispamOps &ops = antispam_ops();
  // No error is logged for a missing file or when no loader is set; only a loader that reports
  // failure is.
  if (now != 0 && ops.rules_load && !ops.rules_load(kRuleFiles[index].kind, path.c_str()))
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, kRuleFiles[index].refresh_code,
               "can't load %s, kept the rules loaded before", path.c_str());
}

}  // namespace

// Stores a copy, so the caller's table need not live on. Null empties the table, which switches
// off the tests that depend on it.
void antispam_set_ops(const AntispamOps *ops) {
  std::lock_guard<std::mutex> guard(g_ops_mutex);
  g_ops = ops ? *ops : AntispamOps{};
}

const AntispamOps &antispam_ops() { return g_ops; }

void antispam_set_ready(bool ready) { g_ready = ready; }
bool antispam_ready() { return g_ready; }

// Passes refresh as false, so both rule files are read whatever times are stored. The result is 0
// in all cases.
int antispam_init() {
  log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 1104, "start to init the antispam engine");
  antispam_set_ready(true);
  load_rules(0, false);
  load_rules(1, false);
  scorelists_load_antispam();
  log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 1113, "Starting to load themelist");
  std::string themes = path_root_get() + "conf/themelist.xml";
  (void)themelist_load(themes.c_str(), 0);
  log_module(LOG_MOD_ANTISPAM, 0, LOG_MESSAGE, 1105, "success to init the antispam engine");
  return 0;
}

void antispam_refresh() {
  load_rules(0, true);
  load_rules(1, true);
  (void)scorelists_refresh_antispam();
  std::string themes = path_root_get() + "conf/themelist.xml";
  int64_t now = write_time(themes);
  // The theme list keeps its own file time, and any difference triggers the load, so an older file
  // put back is noticed too.
  if (now != 0 && now != themelist_file_time()) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_DEBUG, 9836, "refresh theme list");
    (void)themelist_load(themes.c_str(), 0);
  }
}

// The system, address and link lists come before antispam_refresh, which handles the rule files,
// score lists and themes.
void antispam_reload_all() {
  scorelists_refresh_system(10);
  (void)spamip_list_refresh(spamip_list_global());
  (void)greylist_whitelist_reload(greylist_global());
  contentrbl_refresh();
  intent_refresh();
  antispam_refresh();
}
