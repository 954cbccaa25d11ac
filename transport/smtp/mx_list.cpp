// MX lists: parsing the resolver's MX text and handing the hosts out in
// ascending preference, equal preferences in answer order, each once.
#include "transport/smtp/mx_list.h"

#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int no_lookup_mx(const char *, const char *, char **text_out) {
  *text_out = nullptr;
  err_set(ERR_BAD_DNS_RESPONSE, "no resolver");
  return ERR_BAD_DNS_RESPONSE;
}

int default_lookup_a(const char *name, char **text_out) { return dns_lookup_a_text(name, text_out); }

MxListOps g_ops{no_lookup_mx, default_lookup_a};

// Hands out the entry of lowest preference at or above the floor (the
// earliest among equal ones) and lowers it below the floor.
int take_lowest(MxList *list, char **host) {
  int best = -1;
  for (int i = 0; i < list->count; i++) {
    if (list->preference[i] < list->floor) continue;
    if (best < 0 || list->preference[i] < list->preference[best]) best = i;
  }
  if (best < 0) {
    err_set(ERR_NO_MORE_MX);
    return ERR_NO_MORE_MX;
  }
  list->floor = list->preference[best];
  list->preference[best] = list->floor - 1;
  *host = str_dup(list->host[best]);
  return *host ? 0 : ERR_MEMORY;
}

bool is_separator(char c) { return std::strchr(":, \t\r\n", c) != nullptr; }

}  // namespace

void mx_list_set_ops(const MxListOps *ops) {
  g_ops = MxListOps{no_lookup_mx, default_lookup_a};
  if (ops && ops->lookup_mx) g_ops.lookup_mx = ops->lookup_mx;
  if (ops && ops->lookup_a) g_ops.lookup_a = ops->lookup_a;
}

int dns_query_mx(const char *domain, char **text_out) {
  *text_out = nullptr;
  auto cfg = server_config();
  return g_ops.lookup_mx(domain, cfg->smtp.smart_dns_host.c_str(), text_out);
}

int dns_domain_has_host(const char *domain) {
  char *text = nullptr;
  int a_rc = g_ops.lookup_a(domain, &text);
  Sys_x_Free(text);
  if (a_rc == 0) return 0;
  int mx_rc = dns_query_mx(domain, &text);
  Sys_x_Free(text);
  if (mx_rc == 0) return 0;
  // Only answers that say there is nothing prove it; a look-up that got no
  // answer proves nothing and is passed on as the temporary failure it is.
  auto says_none = [](int rc) { return rc == ERR_DNS_EMPTY_RESPONSE || rc == ERR_DNS_NAME_RECORD; };
  if (!says_none(mx_rc)) return err_fail(mx_rc, domain);
  if (!says_none(a_rc)) return err_fail(a_rc, domain);
  return err_fail(ERR_REMOTE_DOMAIN_NO_DNS, domain);
}

MxList *mx_list_parse(const char *text, char **first_host) {
  *first_host = nullptr;
  auto *list = static_cast<MxList *>(Sys_x_Alloc(sizeof(MxList)));
  if (!list) return nullptr;
  std::memset(list, 0, sizeof *list);
  list->floor = -1;
  std::string token[2];
  int have = 0;
  const char *p = text ? text : "";
  while (*p) {
    while (*p && is_separator(*p)) p++;
    const char *start = p;
    while (*p && !is_separator(*p)) p++;
    if (p == start) break;
    token[have++].assign(start, size_t(p - start));
    if (have < 2) continue;
    have = 0;
    if (list->count == MX_LIST_MAX) break;
    // MX preferences are 16-bit; anything else is held to that range.
    long value = std::strtol(token[0].c_str(), nullptr, 10);
    list->preference[list->count] = int(value < 0 ? 0 : value > 65535 ? 65535 : value);
    list->host[list->count] = str_dup(token[1].c_str());
    list->count++;
  }
  if (have == 1 || list->count == 0) {
    mx_list_free(list);
    err_set(ERR_MX_STRING_FORMAT, text);
    return nullptr;
  }
  if (take_lowest(list, first_host) != 0) {
    mx_list_free(list);
    return nullptr;
  }
  return list;
}

MxList *mx_list_create(const char *domain, char **first_host, int *error_out) {
  *first_host = nullptr;
  char *text = nullptr;
  int rc = dns_query_mx(domain, &text);
  if (error_out) *error_out = rc;
  if (rc != 0) {
    Sys_x_Free(text);
    return nullptr;
  }
  MxList *list = mx_list_parse(text, first_host);
  Sys_x_Free(text);
  return list;
}

int mx_list_next(MxList *list, char **host) {
  *host = nullptr;
  if (!list) {
    err_set(ERR_NO_MORE_MX);
    return ERR_NO_MORE_MX;
  }
  return take_lowest(list, host);
}

void mx_list_free(MxList *list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) Sys_x_Free(list->host[i]);
  Sys_x_Free(list);
}
