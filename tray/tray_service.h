// The panel's service calls over the platform's service registry
// (foundation/sys/sys_x_svc.h): each call opens the registry and the
// service, does one thing and closes both.
#pragma once

struct SysSvcOps;

// Replaces the registry operations (tests); null restores the platform's.
void tray_service_set_ops(const SysSvcOps *ops);

// TRAY_STATE_STOPPED when the service is stopped or stopping, else
// TRAY_STATE_RUNNING, also when the registry or the service cannot be
// opened or queried.
int tray_service_query_state(const char *name);
// True when the service was started (stopped: asked to stop and it did).
bool tray_service_start(const char *name);
bool tray_service_stop(const char *name);

// The three running flags the panel refreshes every 5 seconds.
struct TrayStates {
  bool mail = false;
  bool webmail = false;
  bool antispam = false;
};
TrayStates tray_service_query_all();
