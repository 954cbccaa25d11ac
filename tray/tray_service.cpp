// Service calls of the tray panel (tray_service.h).
#include "tray/tray_service.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x_svc.h"
#include "tray/tray_panel.h"

namespace {

const SysSvcOps *g_ops = nullptr;

// Looked up afresh at each use, so null means the platform's table. Handles opened through one
// table are closed through whichever is set by then, so the table must not change while a call is
// running.
const SysSvcOps &ops() { return g_ops ? *g_ops : *Sys_x_SvcOps(); }

// Runs fn on the opened service; false when the registry or the service
// cannot be opened (the handles are checked, unlike a bare open-and-use).
template <typename Fn>
bool with_service(const char *name, Fn fn) {
  SysSvcManager *manager = ops().open_manager();
  if (!manager) {
    err_clear();
    return false;
  }
  SysSvc *service = ops().open_service(manager, name);
  bool ok = false;
  if (service) {
    ok = fn(service);
    ops().close_service(service);
  }
  ops().close_manager(manager);
  // Runs on success as well, and after both closes, so callers learn of a failure from the result
  // alone.
  err_clear();
  return ok;
}

}  // namespace

void tray_service_set_ops(const SysSvcOps *table) { g_ops = table; }

int tray_service_query_state(const char *name) {
  // Zeroed because the query may never run; tray_state_of then gets queried as false along with a
  // defined state.
  SysSvcStatus status{};
  bool queried = with_service(name, [&](SysSvc *service) {
    return ops().query_status(service, &status) == 0;
  });
  return tray_state_of(queried, status.current_state);
}

bool tray_service_start(const char *name) {
  return with_service(name, [](SysSvc *service) {
    // True means the start call returned 0; the state is not queried afterwards.
    return ops().start_service(service, 0, nullptr) == 0;
  });
}

bool tray_service_stop(const char *name) {
  return with_service(name, [](SysSvc *service) {
    SysSvcStatus status{};
    return ops().control_service(service, SYS_SVC_CONTROL_STOP, &status) == 0;
  });
}

// Three separate open-query-close rounds, not one snapshot. A service that cannot be queried comes
// out as true.
TrayStates tray_service_query_all() {
  TrayStates s;
  s.mail = tray_service_query_state(TRAY_MAIL_SERVICE) == TRAY_STATE_RUNNING;
  s.webmail = tray_service_query_state(TRAY_WEBMAIL_SERVICE) == TRAY_STATE_RUNNING;
  s.antispam = tray_service_query_state(TRAY_ANTISPAM_SERVICE) == TRAY_STATE_RUNNING;
  return s;
}
