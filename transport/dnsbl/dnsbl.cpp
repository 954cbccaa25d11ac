// DNS list look-ups and host checks over the installed DNS functions.
#include "transport/dnsbl/dnsbl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/regex.h"
#include "foundation/text/str.h"

namespace {

constexpr int kTypePtr = 12;
constexpr int kTypeTxt = 16;
constexpr size_t kNameSize = 512;

std::mutex g_ops_mutex;
DnsblOps g_ops{};

DnsblOps ops() {
  std::lock_guard<std::mutex> lock(g_ops_mutex);
  return g_ops;
}

std::string trim(const std::string &text) {
  size_t a = text.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return text.substr(a, text.find_last_not_of(" \t") - a + 1);
}

std::vector<std::string> split(const char *text, const char *separators) {
  std::vector<std::string> out;
  std::string piece;
  for (const char *p = text ? text : ""; ; p++) {
    if (!*p || strchr(separators, *p)) {
      piece = trim(piece);
      if (!piece.empty()) out.push_back(piece);
      piece.clear();
      if (!*p) break;
    } else {
      piece += *p;
    }
  }
  return out;
}

// Takes the new text of a DNS function that returned rc; false when it
// failed or gave none.
bool answer(int rc, char *text, std::string *out) {
  bool ok = rc == 0 && text && *text;
  if (ok) *out = text;
  Sys_x_Free(text);
  return ok;
}

bool a_text(const char *name, std::string *out) {
  DnsblOps table = ops();
  if (!table.lookup_a_text) return false;
  char *text = nullptr;
  int rc = table.lookup_a_text(name, &text);
  return answer(rc, text, out);
}

bool query(const char *name, int type, std::string *out) {
  DnsblOps table = ops();
  if (!table.query) return false;
  char *text = nullptr;
  int rc = table.query(name, type, &text);
  return answer(rc, text, out);
}

bool has_address(const std::string &addresses, const char *ip) {
  for (const std::string &one : split(addresses.c_str(), ", ")) {
    log_module(LOG_MOD_SMTP, 0, LOG_DEBUG, 0, "IP%s", one.c_str());
    if (one == ip) return true;
  }
  return false;
}

// The MX hosts of domain, lowest preference first (answer order among equals).
std::vector<std::string> mx_hosts(const char *domain) {
  DnsblOps table = ops();
  char *text = nullptr;
  std::string mx;
  std::vector<std::pair<long, std::string>> hosts;
  if (!table.lookup_mx_text) return {};
  int rc = table.lookup_mx_text(domain, &text);
  if (!answer(rc, text, &mx)) return {};
  for (const std::string &item : split(mx.c_str(), ",")) {
    size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    std::string host = trim(item.substr(colon + 1));
    if (!host.empty() && host.back() == '.') host.pop_back();
    if (!host.empty()) hosts.emplace_back(strtol(item.c_str(), nullptr, 10), host);
  }
  std::stable_sort(hosts.begin(), hosts.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::string> out;
  for (auto &entry : hosts) out.push_back(std::move(entry.second));
  return out;
}

// Listed when the name has an answer of the mode's type that the pattern
// (when given) matches.
bool listed(const char *name, int mode, const char *pattern) {
  std::string text;
  bool found = mode == 1 ? query(name, kTypeTxt, &text) : a_text(name, &text);
  if (!found) return false;
  return !pattern || !*pattern || regex_test(pattern, text.c_str()) >= 0;
}

}  // namespace

void dnsbl_set_ops(const DnsblOps *table) {
  std::lock_guard<std::mutex> lock(g_ops_mutex);
  g_ops = table ? *table : DnsblOps{};
}

bool dnsbl_ip_name(const char *ip, const char *zone, char *out, size_t size) {
  uint32_t address = ip ? Sys_x_InetAddr(ip) : 0xFFFFFFFFu;
  if (address == 0xFFFFFFFFu || !zone || !*zone) return false;
  char dotted[SYS_ADDR_TEXT_SIZE];
  std::vector<std::string> octets = split(Sys_x_IpToText(address, dotted), ".");
  if (octets.size() != 4) return false;
  int n = Sys_x_Snprintf(out, size, "%s.%s.%s.%s.%s", octets[3].c_str(), octets[2].c_str(),
                         octets[1].c_str(), octets[0].c_str(), zone);
  return n > 0 && size_t(n) < size;
}

bool dnsbl_ip_listed(const char *ip, const char *zones) {
  for (const std::string &zone : split(zones, ";,")) {
    char name[kNameSize];
    std::string text;
    if (!dnsbl_ip_name(ip, zone.c_str(), name, sizeof name) || !a_text(name, &text)) continue;
    log_module(LOG_MOD_SMTP, 0, LOG_DEBUG, 0, "%s has A record", name);
    return true;
  }
  return false;
}

bool dnsbl_query_ip(const char *ip, const char *zone, int mode, const char *pattern) {
  char name[kNameSize];
  return dnsbl_ip_name(ip, zone, name, sizeof name) && listed(name, mode, pattern);
}

bool dnsbl_query_name(const char *name, const char *zone, int mode, const char *pattern) {
  if (!name || !*name || !zone || !*zone) return false;
  std::string full = std::string(name) + "." + zone;
  return listed(full.c_str(), mode, pattern);
}

bool dnsbl_ip_in_domain_hosts(const char *ip, const char *domain) {
  if (!ip || !domain || !*domain) return false;
  std::string addresses;
  if (a_text(domain, &addresses) && has_address(addresses, ip)) return true;
  for (const std::string &host : mx_hosts(domain))
    if (a_text(host.c_str(), &addresses) && has_address(addresses, ip)) return true;
  return false;
}

bool dnsbl_reverse_name(const char *ip, std::string *name) {
  char question[kNameSize];
  return dnsbl_ip_name(ip, "in-addr.arpa", question, sizeof question) &&
         query(question, kTypePtr, name);
}
