// Iteration from the root servers, for a server without configured DNS
// servers.
//
// Each step asks the current servers (recursion not desired) for the name.
// An answer ends the walk; a CNAME whose target the reply leaves open starts
// it again from the roots; a referral to a zone that holds the name and lies
// strictly below the current zone gives the next servers: its glue
// addresses, accepted only for names inside the referred zone, else the
// addresses of its name servers looked up the same way. Steps, CNAME hops,
// nested name-server look-ups and the queries of one look-up are all
// bounded, so a hostile server cannot keep the resolver busy.
#include "transport/dns/dns_private.h"

#include "core/path_root.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "transport/dns/dns_cache_private.h"
#include "transport/dns/dns_msg.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kMaxSteps = 16;
constexpr int kMaxDepth = 3;
constexpr int kMaxQueries = 64;
constexpr int kMaxServers = 16;

struct Walk {
  int queries = 0;
};

std::vector<std::string> split_lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (!line.empty()) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

int read_roots(std::vector<std::string> *servers) {
  char path[SYS_MAX_PATH];
  if (int rc = dns_roots_path(path, sizeof path)) return rc;
  BufFile *file = Sys_x_OpenRead(path);
  if (!file) return err_fail(ERR_FILE_OPEN, path);
  char line[256];
  SysSockAddr probe;
  while (Sys_x_ReadLine(file, line, sizeof line)) {
    line[strcspn(line, "\r\n \t")] = '\0';
    if (*line && dns_server_parse(line, &probe) == 0 && servers->size() < size_t(kMaxServers))
      servers->push_back(line);
  }
  (void)Sys_x_Close(file);
  if (servers->empty()) return err_fail(ERR_FILE_OPEN, "no root server");
  return 0;
}

int resolve(Walk *walk, const char *name, int type, int depth, DnsAnswer *result);

// Addresses of the referred servers: glue first, else their own look-ups.
std::vector<std::string> referral_servers(Walk *walk, const DnsAnswer &answer, int depth) {
  std::vector<std::string> servers;
  for (const std::string &line : split_lines(answer.referral_glue)) {
    size_t blank = line.find(' ');
    if (blank != std::string::npos && servers.size() < size_t(kMaxServers))
      servers.push_back(line.substr(blank + 1));
  }
  if (!servers.empty() || depth >= kMaxDepth) return servers;
  for (const std::string &ns : split_lines(answer.referral_ns)) {
    DnsAnswer found;
    if (resolve(walk, ns.c_str(), DNS_TYPE_A, depth + 1, &found) != 0) continue;
    size_t at = 0;
    while (at <= found.text.size() && servers.size() < size_t(kMaxServers)) {
      size_t comma = found.text.find(',', at);
      if (comma == std::string::npos) comma = found.text.size();
      servers.push_back(found.text.substr(at, comma - at));
      at = comma + 1;
    }
    if (!servers.empty()) break;
  }
  return servers;
}

// One question to one server without recursion.
int ask(Walk *walk, const std::string &server, const char *name, int type, DnsAnswer *answer) {
  if (++walk->queries > kMaxQueries) return err_fail(ERR_NO_MX_FOR_DOMAIN, "too many queries");
  SysSockAddr address;
  if (int rc = dns_server_parse(server.c_str(), &address)) return rc;
  uint8_t query[DNS_QUERY_SIZE];
  int length = 0;
  uint16_t id = 0;
  if (int rc = dns_build_query(0, type, name, false, query, &length, &id)) return rc;
  uint8_t *reply = nullptr;
  if (int rc = dns_query_udp_then_tcp(&address, query, length, 2, false, &reply)) return rc;
  int rc = dns_decode(reply, dns_buf_len(reply), name, type, answer);
  dns_buf_free(reply);
  return rc;
}

int resolve(Walk *walk, const char *start, int type, int depth, DnsAnswer *result) {
  std::vector<std::string> roots;
  if (int rc = read_roots(&roots)) return rc;
  std::string name = start;
  std::vector<std::string> servers = roots;
  std::string zone = ".";
  uint32_t chain_ttl = DNS_TTL_MAX;
  int cnames = 0;
  for (int step = 0; step < kMaxSteps; ++step) {
    bool moved = false;
    bool referred = false;
    for (const std::string &server : servers) {
      DnsAnswer answer;
      int rc = ask(walk, server, name.c_str(), type, &answer);
      if (rc == 0) {
        *result = answer;
        if (chain_ttl < result->ttl) result->ttl = chain_ttl;
        return 0;
      }
      if (rc == ERR_NO_MX_FOR_DOMAIN) return rc;  // out of queries
      if (rc != ERR_DNS_EMPTY_RESPONSE) continue;  // no usable reply: the next server
      if (!answer.cname.empty()) {
        if (++cnames > DNS_MAX_CNAME) return err_fail(ERR_BAD_DNS_RESPONSE, "CNAME chain too long");
        if (answer.ttl < chain_ttl) chain_ttl = answer.ttl;
        name = answer.cname;
        servers = roots;
        zone.assign(1, '.');  // (assign: GCC 12 warns wrongly on = ".")
        moved = true;
        break;
      }
      // An authoritative server refers nobody: it says there is none.
      if (answer.authoritative) return ERR_DNS_EMPTY_RESPONSE;
      const std::string &to = answer.referral_zone;
      if (!to.empty()) {
        // Only downwards, towards the name.
        if (!dns_name_in_zone(name.c_str(), to.c_str()) || !dns_name_in_zone(to.c_str(), zone.c_str()) ||
            dns_name_equal(to.c_str(), zone.c_str()))
          continue;
        std::vector<std::string> next = referral_servers(walk, answer, depth);
        if (next.empty()) {
          referred = true;
          continue;
        }
        servers = next;
        zone = to;
        moved = true;
        break;
      }
    }
    if (!moved)
      return referred ? err_fail(ERR_NAME_SERVER_NOT_FOUND, name.c_str())
                      : err_fail(ERR_NO_MX_FOR_DOMAIN, name.c_str());
  }
  return err_fail(ERR_NO_MX_FOR_DOMAIN, "too many referrals");
}

}  // namespace

int dns_roots_path(char *buffer, size_t size) {
  std::string dir = dns_cache_dir();
  if (dir.empty()) dir = path_root_get() + "dnscache/";
  std::string path = dir + "dnsroots";
  if (path.size() + 1 > size) return err_fail(ERR_FILE_CREATE, "dnsroots path");
  memcpy(buffer, path.c_str(), path.size() + 1);
  return 0;
}

int dns_resolve_iterative(const char *name, char **text_out, uint32_t *ttl_out, int type) {
  *text_out = nullptr;
  if (ttl_out) *ttl_out = 0;
  if (!dns_name_valid(name)) return err_fail(ERR_DNS_NAME_RECORD, name);
  if (type != DNS_TYPE_A && type != DNS_TYPE_NS && type != DNS_TYPE_PTR && type != DNS_TYPE_TXT)
    type = DNS_TYPE_MX;
  Walk walk;
  DnsAnswer answer;
  if (int rc = resolve(&walk, name, type, 0, &answer)) return rc;
  *text_out = static_cast<char *>(Sys_x_Alloc(answer.text.size() + 1));
  if (!*text_out) return err_fail(ERR_MEMORY, name);
  memcpy(*text_out, answer.text.data(), answer.text.size());
  if (ttl_out) *ttl_out = answer.ttl;
  return 0;
}
