// One run of a monitor or filter list over a message: rules in order, the
// actions of each matching one, "continue" and the skip of a kind.
#include "filtering/rules/filter_private.h"

#include "core/server_config.h"
#include "core/user.h"
#include "foundation/text/str.h"

#include <memory>

namespace {

struct BodyFree {
  void operator()(FilterBody *b) const { filter_body_free(b); }
};

int run_list(const FilterContext *context, SpoolMessage *message, const UserInfo *user,
             const char *group_address, int send, int mask, FilterList **slot, bool monitor) {
  if (message->rcpt_count == 0) return FILTER_RUN_GO_ON;
  auto cfg = server_config();
  if (user && cfg->general.user_auth_type == CONFIG_AUTH_CLUSTER) return FILTER_RUN_GO_ON;
  FilterList *local = nullptr;
  FilterList **holder = slot ? slot : &local;
  if (!*holder) {
    const char *name = user ? user->username : nullptr;
    const char *domain = user ? user->domain : nullptr;
    *holder = monitor ? filter_load_monitor_list(name, domain, send)
                      : filter_load_user_filters(name, domain, send);
  }
  if (!*holder || (*holder)->rules.empty()) {
    filter_list_free(*holder);
    *holder = nullptr;
    return FILTER_RUN_GO_ON;
  }
  // A list loaded without a caller's slot lasts for this run only.
  std::unique_ptr<FilterList, void (*)(FilterList *)> owned(local, filter_list_free);
  std::unique_ptr<FilterBody, BodyFree> body(filter_body_new(message));
  bool user_rule = false;
  int skip_kind = -1;
  for (const auto &rule : (*holder)->rules) {
    const Filter &f = *rule;
    if (!f.enable || f.kind == skip_kind) continue;
    if (!filter_match_conditions(f, message, body.get(), nullptr)) continue;
    if (!monitor && f.kind == FILTER_KIND_USER) user_rule = true;
    int rc = filter_run_action(message, f, send, context, user, group_address, mask);
    if (rc < 0) return rc;
    if (rc == FILTER_RUN_CONSUMED) return FILTER_RUN_CONSUMED;
    if (rc == FILTER_ACTION_SKIP_KIND) skip_kind = f.kind;
    if (str_compare_nocase(f.continue_text.c_str(), "false") == 0) return FILTER_RUN_STOP;
  }
  if (monitor) return FILTER_RUN_GO_ON;
  return cfg->general.filter_action_type == 1 && user_rule ? FILTER_RUN_STOP : FILTER_RUN_GO_ON;
}

}  // namespace

int filter_run_monitor_list(const FilterContext *context, SpoolMessage *message,
                            const UserInfo *user, const char *group_address, int send, int mask,
                            FilterList **slot) {
  return run_list(context, message, user, group_address, send, mask, slot, true);
}

int filter_run_user_filters(const FilterContext *context, SpoolMessage *message,
                            const UserInfo *user, const char *group_address, int send, int mask,
                            FilterList **slot) {
  return run_list(context, message, user, group_address, send, mask, slot, false);
}
