// Whether an address "lies" in a network: its account's bound network, or
// the MX hosts (else the A records) of its domain.
#include "filtering/rules/filter_engine.h"

#include "core/user.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/strarr.h"
#include "transport/smtp/mx_list.h"
#include "transport/spool/addr.h"

#include <memory>
#include <string>

namespace {

// True when one of the ", "-separated addresses of text lies in net.
bool any_inside(const char *text, const IpNet &net) {
  StrArray parts = strarr_split(text, ", ");
  bool inside = false;
  for (int i = 0; parts && parts[i] && !inside; i++) {
    IpNet host{};
    const char *one[] = {parts[i]};
    inside = ipnet_parse(one, 1, &host) == 0 && ipnet_contains(&net, host.address);
  }
  strarr_free(parts);
  return inside;
}

bool name_inside(const char *name, const IpNet &net) {
  char *text = nullptr;
  bool inside = dns_lookup_a_text(name, &text) == 0 && text && any_inside(text, net);
  Sys_x_Free(text);
  return inside;
}

}  // namespace

bool filter_ip_matches_address(const char *address, const IpNet &network) {
  if (!address) return false;
  std::unique_ptr<UserInfo, void (*)(UserInfo *)> user(
      user_lookup_by_address(address, USER_LOOKUP_LOCAL), user_info_free);
  if (user) {
    if (!user->bindnetwork || !*user->bindnetwork) return false;
    std::string bound = user->bindnetwork;
    bound = bound.substr(0, bound.find('/'));
    IpNet host{};
    const char *one[] = {bound.c_str()};
    if (ipnet_parse(one, 1, &host) == 0 && ipnet_contains(&network, host.address)) return true;
  }
  char name[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
  if (addr_split(address, name, domain) != 0) return false;
  int error = 0;
  char *first = nullptr;  // handed out by the list; every host is in mx->host
  MxList *mx = mx_list_create(domain, &first, &error);
  Sys_x_Free(first);
  if (!mx) return name_inside(domain, network);
  bool inside = false;
  for (int i = 0; i < mx->count && !inside; i++) inside = name_inside(mx->host[i], network);
  mx_list_free(mx);
  return inside;
}
