// Source analysis: the reverse-DNS test and the SMTP connect test.
#include "filtering/antispam/source_analysis.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/server_config.h"
#include "filtering/antispam/scorelists.h"
#include "foundation/sys/clock.h"
#include "foundation/sys/err.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/str.h"

namespace {

// Judges whether a mail's sender domain fits the client that delivers it, and whether the domain's
// mail hosts can be reached. reverse_dns_check compares the client with the domain's addresses,
// then with its reverse name, then with its HELO name, and stops at the first answer.
// smtp_connect_test tries the given addresses on the SMTP port and remembers the outcome per
// domain. DNS and connections go through this replaceable table; until source_analysis_set_ops
// fills them in, the lookups are null and count as failed.
SourceAnalysisOps g_ops{nullptr, nullptr, nullptr, source_analysis_tcp_connect};

constexpr int kSmtpPort = 25;
constexpr int64_t kCacheSeconds = 3600;
constexpr size_t kCacheLimit = 4096;

// Takes over a text returned by a lookup: the copy is returned and the original freed, so the
// caller must not use or free the pointer again. Null gives "".
std::string take(char *text) {
  std::string out = text ? text : "";
  Sys_x_Free(text);
  return out;
}

std::vector<std::string> split(const std::string &text, char separator) {
  std::vector<std::string> out;
  size_t start = 0;
  // "<=" lets the piece after a trailing separator be visited; blank pieces are dropped further
  // down, so "a, ,b," gives "a" and "b".
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == std::string::npos) end = text.size();
    std::string one = text.substr(start, end - start);
    start = end + 1;
    size_t a = one.find_first_not_of(" \t"), b = one.find_last_not_of(" \t");
    if (a != std::string::npos) out.push_back(one.substr(a, b - a + 1));
  }
  return out;
}

std::vector<std::string> a_addresses(const std::string &name) {
  // An address needs no lookup and stands for itself, which lets MX hosts and HELO names given as
  // addresses pass through.
  if (ip_is_dotted_quad(name.c_str())) return {name};
  char *text = nullptr;
  if (!g_ops.lookup_a_text || g_ops.lookup_a_text(name.c_str(), &text) != 0) {
    Sys_x_Free(text);
    return {};
  }
  return split(take(text), ',');
}

// The addresses of the domain's MX hosts in answer order, or of the domain
// itself when it has no MX records.
std::vector<std::string> mail_addresses(const char *domain) {
  std::vector<std::string> out;
  char *text = nullptr;
  if (g_ops.lookup_mx_text && g_ops.lookup_mx_text(domain, &text) == 0) {
    for (const std::string &record : split(take(text), ',')) {
      size_t colon = record.find(':');
      // Drops what precedes the first colon: "10:mx.example" gives "mx.example".
      std::string host = colon == std::string::npos ? record : record.substr(colon + 1);
      for (std::string &a : a_addresses(host)) out.push_back(std::move(a));
    }
    // MX hosts that yield no address at all do not end the search; the domain's own addresses are
    // tried next.
    if (!out.empty()) return out;
  } else {
    Sys_x_Free(text);
  }
  return a_addresses(domain);
}

bool in_network(const std::vector<std::string> &addresses, uint32_t client_ip) {
  IpNet net{};
  if (ipnet_make(client_ip, "255.255.224.0", &net) != 0) return false;
  for (const std::string &a : addresses)
    if (ip_is_dotted_quad(a.c_str()) && ipnet_contains(&net, Sys_x_InetAddr(a.c_str())))
      return true;
  return false;
}

std::string reverse_query_name(uint32_t ip) {
  const auto *o = reinterpret_cast<const uint8_t *>(&ip);
  char name[64];
  snprintf(name, sizeof name, "%u.%u.%u.%u.in-addr.arpa", o[3], o[2], o[1], o[0]);
  return name;
}

// 0 when the reverse name vouches for the client, 2 when it is doubtful,
// -1 when it says nothing.
int judge_reverse_name(const std::string &name, const char *helo, const std::string &query) {
  // Asked first, so a name on both lists counts as credible.
  if (blacklist_match_domain_suffix(scorelist_get(SCORELIST_CREDIBLE_RDOMAIN), name.c_str()))
    return 0;
  if (blacklist_match_domain_suffix(scorelist_get(SCORELIST_DOUBT_RDOMAIN), name.c_str()))
    return 2;
  auto cfg = server_config();
  // With this setting any reverse name will do, unless the doubtful list has already caught it.
  if (cfg->as.source_analysis_agreeptr) return 0;
  int match_class = cfg->as.source_analysis_rdomainmatchclass;
  if (match_class < 1) {
    // Compares only as many characters as the HELO name has, ignoring case.
    if (helo && *helo && str_ncompare_nocase(name.c_str(), helo, strlen(helo)) == 0) return 0;
  } else if (str_domain_suffix_match(name.c_str(), helo, match_class - 1)) {
    return 0;
  }
  log_module(LOG_MOD_ANTISPAM, 0, LOG_DEBUG, 1295, "reverse domain not matched(revip:%s,domain:%s)",
             query.c_str(), helo ? helo : "");
  return -1;
}

struct CacheEntry {
  int result;
  int64_t time;
};
// Guards g_cache only and is not held while connecting, so a slow host does not block other
// domains. Two threads may therefore test the same domain at once; the later result stays.
std::mutex g_cache_mutex;
std::map<std::string, CacheEntry> g_cache;

}  // namespace

// Copies the table, so the caller's may go away afterwards. The copy is made without a lock:
// switch tables only while no check is running.
void source_analysis_set_ops(const SourceAnalysisOps *ops) {
  g_ops = ops ? *ops : SourceAnalysisOps{nullptr, nullptr, nullptr, source_analysis_tcp_connect};
}

int source_analysis_tcp_connect(const char *ip, int port, const char *bind_ip, int timeout) {
  SysSockAddr peer{};
  if (!ip || Sys_x_MakeSockAddrText(&peer, ip, port) != 0) return ERR_INVALID_SERVER_ADDRESS;
  SysSocket s = Sys_x_CreateSocket(peer.family, SYS_SOCK_STREAM, 0);
  if (s == SYS_INVALID_SOCKET) return err_fail(ERR_SOCKET_CREATE);
  if (bind_ip && *bind_ip) {
    SysSockAddr local{};
    // Port 0 leaves the choice of the local port to the system.
    if (Sys_x_MakeSockAddrText(&local, bind_ip, 0) != 0 || Sys_x_Bind(s, &local) != 0) {
      log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 11360, "fail to bind client socket to ip(%s)",
                 bind_ip);
      Sys_x_CloseSocket(s);
      return err_fail(ERR_SOCKET_BIND, bind_ip);
    }
  }
  int rc = Sys_x_ConnectTimeout(s, &peer, timeout);
  // Being able to connect is the whole answer; nothing is sent or read.
  Sys_x_CloseSocket(s);
  return rc == 0 ? 0 : err_fail(ERR_SOCKET_CONNECT, ip);
}

bool source_analysis_public_address(const char *ip) {
  uint8_t o[4];
  if (!ip || !ip_is_dotted_quad(ip) || !ip_parse_quad(ip, o)) return false;
  if (o[0] == 0 || o[0] == 10 || o[0] == 127 || o[0] >= 224) return false;  // this, private, loopback, multicast
  if (o[0] == 169 && o[1] == 254) return false;                             // link-local
  // The mask keeps the upper four bits, so 172.16 to 172.31 are refused and 172.32 is not.
  if (o[0] == 172 && (o[1] & 0xF0) == 16) return false;                     // private
  if (o[0] == 192 && o[1] == 168) return false;                             // private
  // The upper two bits decide: 100.64 to 100.127 are refused.
  if (o[0] == 100 && (o[1] & 0xC0) == 64) return false;                     // shared (CGN)
  return true;
}

// Returns 0 when something vouches for the client, 2 when its reverse name is on the doubtful list
// and 1 when nothing speaks for it, including an empty domain.
int reverse_dns_check(const char *domain, uint32_t client_ip, const char *helo) {
  if (!domain || !*domain) return 1;
  if (in_network(mail_addresses(domain), client_ip)) return 0;
  std::string query = reverse_query_name(client_ip);
  std::string name;
  char *text = nullptr;
  if (g_ops.query && g_ops.query(query.c_str(), 12, &text) == 0) name = take(text);
  else Sys_x_Free(text);
  // Only the first name of the answer counts.
  size_t comma = name.find_first_of(", ");
  if (comma != std::string::npos) name.resize(comma);
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_DEBUG, 1296,
               "can't find the reverse domain(revip:%s,domain:%s)", query.c_str(),
               helo ? helo : "");
  } else {
    int verdict = judge_reverse_name(name, helo, query);
    // A verdict of -1 is no answer yet and leaves the decision to the HELO test.
    if (verdict >= 0) return verdict;
  }
  // The HELO test: the HELO name is the client and names the sender domain.
  if (helo && *helo) {
    std::vector<std::string> helo_addresses = a_addresses(helo);
    // Only the first address of the HELO name is compared.
    if (!helo_addresses.empty() && Sys_x_InetAddr(helo_addresses[0].c_str()) == client_ip &&
        strcasestr(helo, domain))
      return 0;
  }
  return 1;
}

int smtp_connect_test(const char *domain, const char *addresses) {
  if (!domain || !addresses) return 0;
  int64_t now = clock_now();
  {
    std::lock_guard<std::mutex> guard(g_cache_mutex);
    auto it = g_cache.find(domain);
    // The key is the domain alone: within the hour a call with other addresses gets the remembered
    // result too.
    if (it != g_cache.end() && now - it->second.time < kCacheSeconds) return it->second.result;
  }
  auto cfg = server_config();
  int result = 0;
  for (const std::string &ip : split(addresses, ',')) {
    // Keeps the server from connecting into private or local networks because a domain's records
    // point there.
    if (!source_analysis_public_address(ip.c_str())) continue;
    if (!g_ops.connect) break;
    int rc = g_ops.connect(ip.c_str(), kSmtpPort, cfg->sendmail.bind_ip.c_str(), cfg->sendmail.timeout);
    if (rc == 0) {
      log_module(LOG_MOD_SENDMAIL, 0, LOG_DEBUG, 11362,
                 "success to connect remote SMTP server(%s:%s)", domain, ip.c_str());
      result = 1;
      break;
    }
    // The local address cannot be bound, which no other remote address would change.
    if (rc == ERR_SOCKET_BIND) break;
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 11361,
               "fail to connect remote SMTP server(%s:%s), return code(%d)", domain, ip.c_str(),
               rc);
  }
  std::lock_guard<std::mutex> guard(g_cache_mutex);
  // Empties the whole cache instead of choosing entries to drop; the cost is testing those domains
  // again.
  if (g_cache.size() >= kCacheLimit) g_cache.clear();
  // The time is from before the connection attempts, so the hour includes however long they took.
  // Failures are kept as long as successes.
  g_cache[domain] = CacheEntry{result, now};
  return result;
}

void source_analysis_clear_cache() {
  std::lock_guard<std::mutex> guard(g_cache_mutex);
  g_cache.clear();
}

bool source_analysis_has_mx(const char *domain) {
  char *text = nullptr;
  if (!domain || !g_ops.lookup_mx_text || g_ops.lookup_mx_text(domain, &text) != 0) {
    Sys_x_Free(text);
    return false;
  }
  // A lookup that succeeds with an empty text still means no MX.
  return !take(text).empty();
}

// Returns the text unsplit, in the comma-separated form that smtp_connect_test takes; a failed
// lookup gives "", for which that test finds nothing to try.
std::string source_analysis_a_text(const char *name) {
  char *text = nullptr;
  if (!name || !g_ops.lookup_a_text || g_ops.lookup_a_text(name, &text) != 0) {
    Sys_x_Free(text);
    return "";
  }
  return take(text);
}
