// Asking configured servers: one server (a query with recursion desired,
// the exchange, the decoding, CNAME targets the reply left open asked
// again), a list of servers in turn, and dns_lookup with the cache in front.
#include "transport/dns/dns_private.h"

#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "transport/dns/dns_cache.h"
#include "transport/dns/dns_msg.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace {

int64_t system_now() { return int64_t(time(nullptr)); }

// Guards g_ops, which dns_set_ops may replace while other threads look names up.
std::mutex g_ops_lock;
constexpr DnsOps kDefaultOps{system_now, DNS_PORT, DNS_TIMEOUT, net_system_lookup_a,
                            net_system_query};
DnsOps g_ops = kDefaultOps;

// Null when memory runs out, which the callers turn into ERR_MEMORY. Otherwise the text goes to
// the caller, who releases it with Sys_x_Free.
char *copy_text(const std::string &text) {
  auto *p = static_cast<char *>(Sys_x_Alloc(text.size() + 1));
  if (p) memcpy(p, text.data(), text.size());
  return p;
}

// Anything not listed, an unknown number included, is asked as MX.
int map_type(int type) {
  switch (type) {
    case DNS_TYPE_A:
    case DNS_TYPE_NS:
    case DNS_TYPE_PTR:
    case DNS_TYPE_TXT:
      return type;
    default:
      return DNS_TYPE_MX;
  }
}

// The limit of five digits keeps atoi far from overflow: 99999 is the largest value, and
// dns_server_parse checks the port range afterwards.
bool all_digits(const std::string &s) {
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// One question to one server: the reply decoded.
int ask(const SysSockAddr *server, const char *name, int tries, int type, DnsAnswer *answer) {
  uint8_t query[DNS_QUERY_SIZE];
  int length = 0;
  uint16_t id = 0;
  if (int rc = dns_build_query(0, type, name, true, query, &length, &id)) return rc;
  uint8_t *reply = nullptr;
  if (int rc = dns_query_udp_then_tcp(server, query, length, tries, true, &reply)) return rc;
  int rc = dns_decode(reply, dns_buf_len(reply), name, type, answer);
  // The answer holds its own strings, so the buffer can go before rc is looked at, and every path
  // below is free of it.
  dns_buf_free(reply);
  // A recursive server that hands back a referral did not do its work.
  if (rc == ERR_DNS_EMPTY_RESPONSE && !answer->referral_zone.empty())
    return err_fail(ERR_BAD_DNS_RESPONSE, "referral from a recursive server");
  return rc;
}

}  // namespace

const DnsOps &dns_ops() {
  // One copy per thread lets the reference outlive the lock. The next call on the same thread
  // overwrites it, so a caller that needs a value for longer must copy it.
  static thread_local DnsOps copy;
  std::lock_guard<std::mutex> hold(g_ops_lock);
  copy = g_ops;
  return copy;
}

int64_t dns_now() { return dns_ops().now(); }

void dns_set_ops(const DnsOps *ops) {
  std::lock_guard<std::mutex> hold(g_ops_lock);
  // Starting from the defaults means that overrides do not pile up: a second call forgets what the
  // first one set, and null restores everything.
  g_ops = kDefaultOps;
  if (!ops) return;
  if (ops->now) g_ops.now = ops->now;
  if (ops->os_lookup_a) g_ops.os_lookup_a = ops->os_lookup_a;
  if (ops->os_query) g_ops.os_query = ops->os_query;
  if (ops->port > 0 && ops->port < 65536) g_ops.port = ops->port;
  if (ops->timeout > 0) g_ops.timeout = ops->timeout;
}

int dns_server_parse(const char *text, SysSockAddr *address_out) {
  std::string host(text ? text : "");
  int port = dns_ops().port;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    std::string digits = host.substr(colon + 1);
    if (!all_digits(digits) || atoi(digits.c_str()) < 1 || atoi(digits.c_str()) > 65535)
      return err_fail(ERR_INVALID_SERVER_ADDRESS, text);
    port = atoi(digits.c_str());
    host.resize(colon);
  }
  if (!ip_is_dotted_quad(host.c_str())) return err_fail(ERR_INVALID_SERVER_ADDRESS, text);
  return Sys_x_MakeSockAddrText(address_out, host.c_str(), port);
}

int dns_server_list(const char *list, std::string *servers, int room) {
  int count = 0;
  std::string token;
  const char *p = list ? list : "";
  for (;;) {
    char c = *p;
    bool end = c == '\0' || c == ';' || c == ':' || c == ',' || c == ' ' || c == '\t' ||
               c == '\r' || c == '\n';
    if (!end) {
      token += c;
      ++p;
      continue;
    }
    if (!token.empty()) {
      if (all_digits(token) && count > 0 && servers[count - 1].find(':') == std::string::npos) {
        servers[count - 1] += ':' + token;  // the port of the address before it
      } else if (ip_is_dotted_quad(token.c_str()) && count < room) {
        servers[count++] = token;
      }
      token.clear();
    }
    // Tested after the token is stored, so the last address needs no separator behind it.
    if (c == '\0') break;
    ++p;
  }
  return count;
}

int dns_query_server(const char *server, const char *name, int tries, char **text_out,
                     uint32_t *ttl_out, int type) {
  *text_out = nullptr;
  if (ttl_out) *ttl_out = 0;
  SysSockAddr address;
  if (int rc = dns_server_parse(server, &address)) return rc;
  if (!dns_name_valid(name)) return err_fail(ERR_DNS_NAME_RECORD, name);
  type = map_type(type);
  std::string asked = name;
  // Starts at the cap and only shrinks, so the result is the smallest TTL met along all replies of
  // the chain.
  uint32_t ttl = DNS_TTL_MAX;
  // A CNAME whose target the reply left without records is asked again.
  for (int hop = 0;; ++hop) {
    // Fresh for each hop; a cname left from the reply before would send the loop round again.
    DnsAnswer answer;
    int rc = ask(&address, asked.c_str(), tries, type, &answer);
    if (rc == ERR_DNS_EMPTY_RESPONSE && !answer.cname.empty()) {
      // Hop 0 is the name itself, so with a limit of 8 up to nine questions go out before the
      // chain is given up.
      if (hop == DNS_MAX_CNAME) return err_fail(ERR_BAD_DNS_RESPONSE, "CNAME chain too long");
      // The alias counts too: a CNAME with TTL 30 that leads to an address with TTL 300 gives 30.
      if (answer.ttl < ttl) ttl = answer.ttl;
      asked = answer.cname;
      continue;
    }
    if (rc) return rc;
    if (answer.ttl < ttl) ttl = answer.ttl;
    *text_out = copy_text(answer.text);
    if (!*text_out) return err_fail(ERR_MEMORY, "dns answer");
    if (ttl_out) *ttl_out = ttl;
    return 0;
  }
}

int dns_query_servers(const char *list, const char *name, int tries, char **text_out,
                      uint32_t *ttl_out, int type) {
  *text_out = nullptr;
  std::string servers[16];
  int count = dns_server_list(list, servers, 16);
  // Stands when the list yields no address and the loop never runs.
  int rc = err_fail(ERR_BAD_DNS_RESPONSE, "no usable DNS server");
  for (int i = 0; i < count; ++i) {
    rc = dns_query_server(servers[i].c_str(), name, tries, text_out, ttl_out, type);
    // An answer, "no records" and a name error end the walk, as they concern the name. Time-outs,
    // refusals and the like concern the server, so the next one is tried and the last error is
    // kept.
    if (rc == 0 || rc == ERR_DNS_EMPTY_RESPONSE || rc == ERR_DNS_NAME_RECORD) return rc;
  }
  return rc;
}

int dns_lookup(const char *name, char **text_out, const char *list, int type) {
  if (!text_out) return err_fail(ERR_BAD_DNS_RESPONSE, "no answer room");
  *text_out = nullptr;
  if (!dns_name_valid(name)) return err_fail(ERR_DNS_NAME_RECORD, name);
  // Narrower than map_type: only A and MX pass here, so the cache sees no other type. TXT, PTR and
  // NS go through dns_query_configured.
  if (type != DNS_TYPE_A) type = DNS_TYPE_MX;
  if (server_config()->smtp.priority_os_dns) {
    // An answer of the system returns at once and is not put in the cache. It also comes before
    // the cache, so the system is asked each time.
    if (dns_os_lookup(name, type, text_out) == 0) return 0;
    // The system's failure is not the result of this look-up; its record is dropped before our own
    // resolver starts.
    err_clear();
  }
  if (dns_cache_get(type, name, text_out) == 0) return 0;
  uint32_t ttl = 0;
  int rc;
  if (!list || !*list) {
    rc = dns_resolve_iterative(name, text_out, &ttl, type);
  } else {
    rc = dns_query_servers(list, name, 2, text_out, &ttl, type);
    // Callers see two kinds of failure from a list: "no records" stays as it is, everything else
    // becomes ERR_BAD_DNS_RESPONSE.
    if (rc != 0 && rc != ERR_DNS_EMPTY_RESPONSE) rc = err_fail(ERR_BAD_DNS_RESPONSE, name);
  }
  if (rc) return rc;
  // A failed write leaves the answer valid; the next look-up asks again.
  (void)dns_cache_put(type, name, *text_out, ttl);
  return 0;
}

int dns_lookup_a_text_hook(const char *name, char **text_out) {
  *text_out = nullptr;
  // An address needs no look-up and is handed back as its own answer.
  if (ip_is_dotted_quad(name)) {
    *text_out = copy_text(name);
    return *text_out ? 0 : err_fail(ERR_MEMORY, name);
  }
  // Held in a variable so that the server list stays alive while dns_lookup reads it, even if a
  // new configuration is published meanwhile.
  std::shared_ptr<const ServerConfig> config = server_config();
  char *text = nullptr;
  if (int rc = dns_lookup(name, &text, config->smtp.smart_dns_host.c_str(), DNS_TYPE_A))
    return rc;
  std::string joined;
  for (const char *p = text; *p; ++p) {
    if (*p == ',') joined += ", ";
    else joined += *p;
  }
  Sys_x_Free(text);
  *text_out = copy_text(joined);
  return *text_out ? 0 : err_fail(ERR_MEMORY, name);
}

int dns_lookup_mx_text(const char *domain, const char *list, char **text_out) {
  return dns_lookup(domain, text_out, list, DNS_TYPE_MX);
}

// Goes straight to the servers, past the cache and the system's resolver, and drops the TTL.
int dns_query_configured(const char *name, int type, char **text_out) {
  std::shared_ptr<const ServerConfig> config = server_config();
  uint32_t ttl = 0;
  return dns_query_servers(config->smtp.smart_dns_host.c_str(), name, 2, text_out, &ttl, type);
}
