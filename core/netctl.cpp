// Network-control rules: loading the rule files, the rule walk of a check,
// and the release of what a check counted.
#include "core/netctl.h"

#include "core/netctl_counter.h"
#include "core/netctl_rules.h"
#include "core/server.h"
#include "foundation/sys/log.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/regex.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct NetworkControl {
  // One set of rules with its counters. mu guards the rule list, the stamp and the one-time setup,
  // and netctl_check holds it during the whole rule walk, so checks against the same control run
  // one at a time.
  std::mutex mu;
  int log_module = LOG_MOD_SYSTEM;
  bool ready = false;
  // Index 0..3: kinds from..rcptdomain; index 4: client IPs.
  NCC *ncc[5] = {};
  // Frequency counters for NETCTL_ACTION_FREQ, indexed like ncc, which serves
  // NETCTL_ACTION_CONCURRENT.
  NCF *ncf[5] = {};
  std::vector<NetctlRule> rules;
  int64_t stamp = 0;
};

namespace {

NetworkControl g_netctl_smtp, g_netctl_pop3, g_netctl_sendmail, g_netctl_imap4;
std::atomic<NCF *> g_same_mail{nullptr};  // once same_mail_counter made it

// Counter index of a rule's condition type: ip and all count per address.
int counter_index(int cond_type) { return cond_type >= NETCTL_COND_IP ? 4 : cond_type; }

// Runs a rule's action for the key; adds a taken slot to hold.
int run_action(NetworkControl *nc, const NetctlRule &r, const std::string &key, NetctlHold *taken) {
  // Returns 0 to let the value pass, 1 for a frequency refusal, 2 when no concurrent slot was
  // granted, 3 for a reject. Since "ip" and "all" rules share index 4, both kinds count the same
  // key in the same counter.
  int idx = counter_index(r.cond_type);
  switch (r.action_type) {
    case NETCTL_ACTION_FREQ:
      return ncf_counter_hit(nc->ncf[idx], key.c_str(), r.max_count, r.period, 0, nullptr) ? 1 : 0;
    case NETCTL_ACTION_CONCURRENT:
      if (r.max_count < 1) return 0;  // the counter would allow without counting
      if (ncc_counter_acquire(nc->ncc[idx], key.c_str(), r.max_count) != 0) return 2;
      taken->slots.emplace_back(nc->ncc[idx], key);
      return 0;
    case NETCTL_ACTION_REJECT:
      return 3;
    case NETCTL_ACTION_NONE:
      return 0;  // a rule without a known action takes none
    default:
      return 3;  // no other type is read from a rule file; refuse rather than pass
  }
}

// Only concurrent slots are handed back; a hit given to a frequency counter stays. Clearing the
// list makes a second call on the same hold do nothing.
void give_back(NetctlHold *hold) {
  for (auto &[counter, key] : hold->slots) ncc_counter_release(counter, key.c_str());
  hold->slots.clear();
}

}  // namespace

NetworkControl *netctl_smtp() { return &g_netctl_smtp; }
NetworkControl *netctl_pop3() { return &g_netctl_pop3; }
NetworkControl *netctl_sendmail() { return &g_netctl_sendmail; }
NetworkControl *netctl_imap4() { return &g_netctl_imap4; }

NCF *same_mail_counter() {
  static NCF *counter = [] {
    NCF *c = ncf_new(LOG_MOD_SMTP, false);
    ncf_counter_start(c, LOG_MOD_SMTP);
    return c;
  }();
  return counter;
}

NetworkControl *netctl_new() { return new NetworkControl; }

// Null and the four static controls are left alone. Slots in a NetctlHold point straight at these
// counters, so release every hold before destroying its control.
void netctl_destroy(NetworkControl *nc) {
  if (!nc || nc == &g_netctl_smtp || nc == &g_netctl_pop3 || nc == &g_netctl_sendmail ||
      nc == &g_netctl_imap4)
    return;
  for (int i = 0; i < 5; ++i) {
    ncc_free(nc->ncc[i]);
    ncf_free(nc->ncf[i]);  // its sweeper ends first
  }
  delete nc;
}

void netctl_stop(NetworkControl *nc) {
  std::lock_guard lock(nc->mu);
  for (NCF *counter : nc->ncf) ncf_counter_stop(counter);
}

// Repeated calls return 0 and keep the existing counters. If a frequency counter fails to start,
// the result is 1 but the control still becomes ready, so netctl_check goes on using it.
int netctl_init(NetworkControl *nc, int log_module) {
  std::lock_guard lock(nc->mu);
  if (nc->ready) return 0;
  nc->log_module = log_module;
  int rc = 0;
  for (int i = 0; i < 5; ++i) {
    nc->ncc[i] = ncc_new(log_module, i == 4);
    nc->ncf[i] = ncf_new(log_module, i == 4);
    if (ncf_counter_start(nc->ncf[i], log_module) != 0) rc = 1;
  }
  nc->ready = true;
  return rc;
}

int netctl_load_text(NetworkControl *nc, const char *xml, const char *name) {
  std::vector<NetctlRule> rules;
  std::string error;
  // Parsing runs before the lock is taken, so checks are not held up by it, and a text that fails
  // to parse leaves the previous rules in force.
  if (netctl_rules_parse(xml, &rules, &error) != 0) {
    log_module(nc->log_module, 0, LOG_ERROR, 8600, "Error in Network Control List file(%s): %s",
               name ? name : "", error.c_str());
    return 1;
  }
  std::lock_guard lock(nc->mu);
  nc->rules.swap(rules);
  return 0;
}

int netctl_load(NetworkControl *nc, const char *path) {
  std::string text;
  FileStat st{};
  // Taken before the file is read: if the file changes in between, the stored stamp is the older
  // one and still differs from the file's new time.
  int64_t stamp = path && Sys_x_Stat(path, &st) == 0 ? st.write_time : 0;
  // An unreadable file counts as success and keeps both the rules and the stamp from before.
  if (netctl_rules_read_file(path, &text) != 0) return 0;
  int rc = netctl_load_text(nc, text.c_str(), path);
  std::lock_guard lock(nc->mu);
  nc->stamp = stamp;
  return rc;
}

int64_t netctl_file_stamp(NetworkControl *nc) {
  std::lock_guard lock(nc->mu);
  return nc->stamp;
}

namespace {
// "conf/" is appended directly, so the server root must end in a separator. Setup reports 0 even
// when the rules could not be loaded.
int netctl_setup(NetworkControl *nc, int log_module, const char *file) {
  netctl_init(nc, log_module);
  std::string path = std::string(server_root_dir()) + "conf/" + file;
  netctl_load(nc, path.c_str());
  return 0;
}
}  // namespace

int netctl_setup_smtp() { return netctl_setup(&g_netctl_smtp, LOG_MOD_SMTP, "smtp_networkcontrol.xml"); }
int netctl_setup_pop3() { return netctl_setup(&g_netctl_pop3, LOG_MOD_POP3, "pop3_networkcontrol.xml"); }
int netctl_setup_sendmail() {
  return netctl_setup(&g_netctl_sendmail, LOG_MOD_SENDMAIL, "sendmail_networkcontrol.xml");
}
int netctl_setup_imap4() {
  return netctl_setup(&g_netctl_imap4, LOG_MOD_IMAP, "imap4_networkcontrol.xml");
}

void netctl_stop_smtp() {
  netctl_stop(&g_netctl_smtp);
  ncf_counter_stop(g_same_mail.load());
}
void netctl_stop_pop3() { netctl_stop(&g_netctl_pop3); }
void netctl_stop_sendmail() { netctl_stop(&g_netctl_sendmail); }
void netctl_stop_imap4() { netctl_stop(&g_netctl_imap4); }

int netctl_rule_count(NetworkControl *nc) {
  std::lock_guard lock(nc->mu);
  return int(nc->rules.size());
}

int netctl_check(NetworkControl *nc, const char *value, const char *prefix, int kind,
                 NetctlHold *hold) {
  if (!nc || !value || !*value || kind < NETCTL_FROM || kind > NETCTL_IP) return 0;
  // The prefix separates counts only: with prefix "a" and value "b" the counters see "a:b", while
  // rules are matched against plain "b".
  std::string key = prefix && *prefix ? std::string(prefix) + ":" + value : std::string(value);
  uint32_t address = 0;
  if (kind == NETCTL_IP) {
    if (!ip_is_dotted_quad(value)) return 0;
    address = uint32_t(Sys_x_InetAddr(value));
  }

  // Slots gather here first, so a refusal leaves the caller's hold untouched.
  NetctlHold taken;
  std::unique_lock lock(nc->mu);
  if (nc->rules.empty() || !nc->ready) return 0;
  for (const NetctlRule &r : nc->rules) {
    if (!r.enabled) continue;
    int answer = -1;  // -1: the rule does not act on this value
    int code = 0;
    if (r.cond_type == NETCTL_COND_ALL) {
      if (kind != NETCTL_IP) continue;
      // "all" answers for every address; later rules are not consulted.
      answer = run_action(nc, r, key, &taken);
      code = 8915;
      // A pass ends the walk too, so file order matters: a reject rule for one net placed after an
      // enabled "all" rule is never reached for an address.
      if (answer == 0) break;
    } else if (r.cond_type == NETCTL_COND_IP) {
      if (kind != NETCTL_IP || !r.net_valid) continue;
      bool inside = ipnet_contains(&r.net, address);
      // With include false the rule acts on addresses outside the net: inside gives true != false
      // and is skipped, outside gives false == false and runs the action.
      if (inside != r.include) continue;
      answer = run_action(nc, r, key, &taken);
      code = r.include ? 8911 : 8912;
    } else {
      if (r.cond_type != kind || r.value.empty()) continue;
      // Any result not above 0 counts as no match, which makes a rule with include false act.
      bool match = regex_test(r.value.c_str(), value) > 0;
      if (match != r.include) continue;
      answer = run_action(nc, r, key, &taken);
      code = r.include ? 8913 : 8914;
    }
    if (answer > 0) {
      // Copied while still locked, because a reload may swap out and free the rule r refers to
      // once the lock is gone.
      std::string rule_name = r.name;
      lock.unlock();
      give_back(&taken);  // a refused check keeps nothing
      log_module(nc->log_module, 0, LOG_DEBUG, code,
                 "(value:%s) controled by NetworkControl(name:%s)", value, rule_name.c_str());
      return answer;
    }
  }
  lock.unlock();
  if (hold) {
    // Appended, so one hold can collect the slots of several checks.
    for (auto &slot : taken.slots) hold->slots.push_back(std::move(slot));
  } else {
    // Without a hold nobody could release the slots later, so the limit is only tested at this
    // moment.
    give_back(&taken);
  }
  return 0;
}

// Each slot carries its own counter, so nc is not consulted; a null or empty hold is fine.
void netctl_release(NetworkControl *nc, NetctlHold *hold) {
  if (hold) give_back(hold);
}
