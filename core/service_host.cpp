// The service host: what the program does with its arguments, and the
// service side of the registry protocol (register the handler, report
// START_PENDING, RUNNING, STOP_PENDING and STOPPED).
//
// A failed start reports STOPPED with the service-specific exit code and
// ends the process with a non-zero status, so that a supervisor or a shell
// sees the failure.
#include "core/service_host.h"

#include "core/server.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_svc.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Windows' "service-specific error" exit code, reported with a failed start.
constexpr int kServiceSpecificError = 1066;

const SysSvcOps *ops() { return Sys_x_SvcOps(); }

std::mutex g_status_mutex;
SysSvcStatus g_status{};
SysSvcStatusHandle *g_status_handle = nullptr;
int g_check_point = 0;
std::atomic<int> g_exit_status{0};

std::string error_text() {
  char buffer[512];
  return service_error_text(buffer, sizeof buffer);
}

// Tells why the start failed, on standard error and in the system log: the
// exit status the process ends with, the failure's message and what it
// concerns (a path, an address and port, a file and the parser's line).
void report_start_failure(int rc, int exit_status) {
  int code = server_start_failure() < 0 ? server_start_failure() : rc;
  const char *info = server_start_failure() < 0 ? server_start_failure_info() : err_info(code);
  std::string why = code == ERR_SERVER_SHUTDOWN ? "" : err_text(code);
  if (info && *info) why += (why.empty() ? "" : ": ") + std::string(info);
  Sys_x_ReportEvent("start failed (exit status %d): %s", exit_status,
                    why.empty() ? err_text(code) : why.c_str());
}

// Stops a running service and waits while it is stopping (the remove path).
void stop_before_remove(SysSvc *service) {
  SysSvcStatus status{};
  if (ops()->control_service(service, SYS_SVC_CONTROL_STOP, &status) != 0) return;
  std::printf("Stopping %s.", SERVICE_DISPLAY_NAME);
  std::fflush(stdout);
  Sys_x_Sleep(1);
  while (ops()->query_status(service, &status) == 0 &&
         status.current_state == SYS_SVC_STOP_PENDING) {
    std::printf(".");
    std::fflush(stdout);
    Sys_x_Sleep(1);
  }
  if (status.current_state == SYS_SVC_STOPPED)
    std::printf("\n%s stopped.\n", SERVICE_DISPLAY_NAME);
  else
    std::printf("\n%s failed to stop.\n", SERVICE_DISPLAY_NAME);
}

}  // namespace

char *service_error_text(char *buffer, int size) {
  if (!buffer || size <= 0) return buffer;
  int number = Sys_x_SvcLastError();
  char message[256];
  Sys_x_SvcErrorMessage(number, message, sizeof message);
  size_t length = strlen(message);
  if (length == 0 || size_t(size) < length + 14)
    buffer[0] = '\0';
  else
    std::snprintf(buffer, size_t(size), "%s (0x%x)", message, unsigned(number));
  return buffer;
}

void service_report_error(const char *operation) {
  Sys_x_ReportEvent("%s error: %d {%s}: %s", SERVICE_NAME, Sys_x_SvcLastError(),
                    operation ? operation : "", error_text().c_str());
}

int service_install(int start_type) {
  char path[1024];
  if (Sys_x_SvcProgramPath(path, sizeof path) != 0) {
    std::printf("Unable to install %s - %s\n", SERVICE_DISPLAY_NAME, error_text().c_str());
    return 0;
  }
  std::string program = path;
  program = program.substr(0, program.rfind('/') + 1) + SERVICE_PROGRAM_NAME;

  SysSvcManager *manager = ops()->open_manager();
  if (!manager) {
    std::printf("OpenSCManager failed - %s\n", error_text().c_str());
    return 0;
  }
  SysSvcConfig config{SERVICE_NAME, SERVICE_DISPLAY_NAME,  program.c_str(), SYS_SVC_OWN_PROCESS,
                      start_type,   SYS_SVC_ERROR_NORMAL, "Tcpip\0"};
  SysSvc *service = ops()->create_service(manager, &config);
  if (!service) {
    std::printf("CreateService failed - %s\n", error_text().c_str());
    ops()->close_manager(manager);
    return 0;
  }
  std::printf("%s installed.\n", SERVICE_DISPLAY_NAME);
  ops()->close_service(service);
  ops()->close_manager(manager);
  return 1;
}

int service_remove() {
  SysSvcManager *manager = ops()->open_manager();
  if (!manager) {
    std::printf("OpenSCManager failed - %s\n", error_text().c_str());
    return 0;
  }
  SysSvc *service = ops()->open_service(manager, SERVICE_NAME);
  if (!service) {
    std::printf("OpenService failed - %s\n", error_text().c_str());
    ops()->close_manager(manager);
    return 0;
  }
  stop_before_remove(service);
  int done = 0;
  if (ops()->delete_service(service) != 0) {
    std::printf("DeleteService failed - %s\n", error_text().c_str());
  } else {
    std::printf("%s removed.\n", SERVICE_DISPLAY_NAME);
    done = 1;
  }
  ops()->close_service(service);
  ops()->close_manager(manager);
  return done;
}

int service_set_status(int state, int exit_code, int wait_hint) {
  int ok;
  {
    // Held across the report, so reports from the service thread and the
    // control handler reach the record in the order they were made.
    std::lock_guard<std::mutex> guard(g_status_mutex);
    g_status.service_type = SYS_SVC_OWN_PROCESS;
    g_status.current_state = state;
    g_status.controls_accepted = state == SYS_SVC_START_PENDING ? 0 : SYS_SVC_ACCEPT_STOP_SHUTDOWN;
    g_status.win32_exit_code = exit_code;
    g_status.wait_hint = wait_hint;
    if (state == SYS_SVC_RUNNING || state == SYS_SVC_STOPPED)
      g_check_point = 0;
    else
      ++g_check_point;
    g_status.check_point = g_check_point;
    ok = ops()->set_status(g_status_handle, &g_status) == 0;
  }
  if (!ok) service_report_error("SetServiceStatus");
  return ok;
}

void service_control_handler(int code) {
  if (code == SYS_SVC_CONTROL_STOP || code == SYS_SVC_CONTROL_SHUTDOWN) {
    service_set_status(SYS_SVC_STOP_PENDING, 0, 12000);
    server_set_shutdown_done(false);
    server_request_stop();
    return;
  }
  int state;
  {
    std::lock_guard<std::mutex> guard(g_status_mutex);
    state = g_status.current_state;
  }
  service_set_status(state, 0, 0);
}

void service_main(int argc, char **argv) {
  g_status_handle = ops()->register_handler(SERVICE_NAME, service_control_handler);
  if (!g_status_handle) {
    service_report_error("RegisterServiceCtrlHandler");
    g_exit_status = 1;
    return;
  }
  {
    std::lock_guard<std::mutex> guard(g_status_mutex);
    g_status = SysSvcStatus{};
    g_status.service_type = SYS_SVC_OWN_PROCESS;
    g_status.service_exit_code = 0;
  }
  int exit_code = 0;
  if (service_set_status(SYS_SVC_START_PENDING, 0, 12000)) {
    service_set_status(SYS_SVC_RUNNING, 0, 0);
    int rc = server_main(argc, argv);
    if (rc < 0) {
      int status = -rc & 0xff ? -rc & 0xff : 1;
      report_start_failure(rc, status);
      exit_code = kServiceSpecificError;
      std::lock_guard<std::mutex> guard(g_status_mutex);
      g_status.service_exit_code = -rc;
      g_exit_status = status;
    }
  } else {
    g_exit_status = 1;
  }
  service_set_status(SYS_SVC_STOPPED, exit_code, 0);
}

int service_host_main(int argc, char **argv) {
  if (argc > 1) {
    if (strcmp(argv[1], "--install") == 0) return service_install(SYS_SVC_DEMAND_START) ? 0 : 1;
    if (strcmp(argv[1], "--remove") == 0) return service_remove() ? 0 : 1;
  }
  const char *self = argc > 0 ? argv[0] : SERVICE_PROGRAM_NAME;
  std::printf("%s --install          = Install the service\n", self);
  std::printf("%s --remove           = Remove the service\n", self);
  std::printf("\nStartServiceCtrlDispatcher being called.\n");
  std::printf("This may take several seconds.  Please wait.\n");
  std::fflush(stdout);
  SysSvcTableEntry entry{SERVICE_NAME, service_main};
  if (ops()->run_dispatcher(&entry, argc, argv) != 0) {
    service_report_error("StartServiceCtrlDispatcher");
    return 1;
  }
  return g_exit_status.load();
}
