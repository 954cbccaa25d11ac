// The installed score-list hook table and the null-safe checks over it.
#include "transport/deliver/scorelist_ops.h"

#include "foundation/sys/ipnet.h"
#include "foundation/sys/sys_x_sock.h"

namespace {

// Starts with every entry null, so the checks below answer false until a table is installed.
ScoreListOps g_hooks{};

}  // namespace

void scorelist_set_ops(const ScoreListOps *hooks) {
  g_hooks = hooks ? *hooks : ScoreListOps{};
}

const ScoreListOps &scorelist_ops() { return g_hooks; }

// The text form is tested before the conversion, so host names and other address forms never reach
// the hook.
bool scorelist_match_ip_text(const BlackList *list, const char *ip) {
  if (!list || !ip || !g_hooks.match_ip || !ip_is_dotted_quad(ip)) return false;
  uint32_t number = Sys_x_InetAddr(ip);
  // 255.255.255.255 is the invalid-address value: never listed.
  if (number == 0xFFFFFFFFu) return false;
  return g_hooks.match_ip(list, number);
}

// The hook is called only with a list and a non-empty text, so it needs no checks of its own for
// these.
bool scorelist_match_address(const BlackList *list, const char *text) {
  return list && text && *text && g_hooks.match_address && g_hooks.match_address(list, text);
}

bool scorelist_match_domain(const BlackList *list, const char *text) {
  return list && text && *text && g_hooks.match_domain && g_hooks.match_domain(list, text);
}
