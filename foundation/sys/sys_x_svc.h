// Service control of the platform layer: a small service registry of our own.
//
// Each installed service is one record file "<name>.service" in the service
// directory (CORVANE_SERVICE_DIR, default /var/lib/corvane/services). The
// record holds what installation registers (name, display name, program
// path, start type, dependencies) and the live status that the running
// service reports (state, pid, check point, wait hint, exit codes). Records
// are replaced whole (temporary file, fsync, rename), so a reader never sees
// half a record. Controls reach the service process as signals: STOP and
// SHUTDOWN as SIGTERM, INTERROGATE as SIGHUP. A status whose recorded process
// is gone reads as STOPPED.
//
// The operations sit behind one table (Sys_x_SvcOps) so the server's service
// host and the tray panel use the same records, and tests can replace them.
// Every operation that fails records a code with err_set and sets the
// calling thread's service error number (Sys_x_SvcLastError), the form in
// which the service host prints its "... failed - %s" texts.
#pragma once

#include <cstdint>

inline constexpr int SYS_SVC_NAME_MAX = 64;
inline constexpr int SYS_SVC_TEXT_MAX = 1024;

// Service type of a service in its own process.
inline constexpr int SYS_SVC_OWN_PROCESS = 16;
inline constexpr int SYS_SVC_DEMAND_START = 3;
inline constexpr int SYS_SVC_ERROR_NORMAL = 1;
// Controls accepted: stop (1) and shutdown (4).
inline constexpr int SYS_SVC_ACCEPT_STOP_SHUTDOWN = 5;

enum SysSvcState : int {
  SYS_SVC_STOPPED = 1,
  SYS_SVC_START_PENDING = 2,
  SYS_SVC_STOP_PENDING = 3,
  SYS_SVC_RUNNING = 4,
};

enum SysSvcControl : int {
  SYS_SVC_CONTROL_STOP = 1,
  SYS_SVC_CONTROL_INTERROGATE = 4,
  SYS_SVC_CONTROL_SHUTDOWN = 5,
};

// Service error numbers (the numbers the service host prints in hex after
// the text). Below 1000 they are the C library's errno values.
enum SysSvcError : int {
  SYS_SVC_ERR_INVALID_PARAMETER = 87,
  SYS_SVC_ERR_INVALID_CONTROL = 1052,
  SYS_SVC_ERR_ALREADY_RUNNING = 1056,
  SYS_SVC_ERR_DOES_NOT_EXIST = 1060,
  SYS_SVC_ERR_CANNOT_ACCEPT_CONTROL = 1061,
  SYS_SVC_ERR_NOT_ACTIVE = 1062,
  SYS_SVC_ERR_NO_CONTROLLER = 1063,
  SYS_SVC_ERR_EXISTS = 1073,
  SYS_SVC_ERR_INVALID_RECORD = 1080,
};

// Status of one service, as reported and as queried.
struct SysSvcStatus {
  int service_type;
  int current_state;      // SysSvcState
  int controls_accepted;  // SYS_SVC_ACCEPT_STOP_SHUTDOWN or 0
  int win32_exit_code;
  int service_exit_code;
  int check_point;
  int wait_hint;  // milliseconds
  int64_t pid;    // process of the service, 0 when stopped
};

// What installation registers.
struct SysSvcConfig {
  const char *name;          // file-name safe: letters, digits, '-', '_', '.', '(', ')'
  const char *display_name;  // one line
  const char *binary_path;   // absolute program path
  int service_type;
  int start_type;
  int error_control;
  const char *dependencies;  // list of names, each NUL-terminated, ending with an empty one
};

struct SysSvcManager;       // an open service directory
struct SysSvc;              // an open service record
struct SysSvcStatusHandle;  // what a running service reports through

using SysSvcMain = void (*)(int argc, char **argv);
using SysSvcHandler = void (*)(int control);

struct SysSvcTableEntry {
  const char *name;
  SysSvcMain main;
};

struct SysSvcOps {
  // Opens the service directory, creating it when missing. Null on failure.
  SysSvcManager *(*open_manager)();
  void (*close_manager)(SysSvcManager *manager);
  // Registers a new service (state STOPPED); SYS_SVC_ERR_EXISTS when a record
  // of that name is there. The handle is closed with close_service.
  SysSvc *(*create_service)(SysSvcManager *manager, const SysSvcConfig *config);
  // Opens an existing record; SYS_SVC_ERR_DOES_NOT_EXIST when there is none.
  SysSvc *(*open_service)(SysSvcManager *manager, const char *name);
  void (*close_service)(SysSvc *service);
  // Starts the registered program detached (new session, standard streams
  // on /dev/null) with argv[0..argc) after the program path; records
  // START_PENDING and the new pid. SYS_SVC_ERR_ALREADY_RUNNING when running.
  int (*start_service)(SysSvc *service, int argc, const char *const *argv);
  // Sends a control to the running service and fills *status with the
  // status after it (waiting up to 2 s for the service to report).
  // SYS_SVC_ERR_NOT_ACTIVE when it does not run.
  int (*control_service)(SysSvc *service, int control, SysSvcStatus *status);
  int (*query_status)(SysSvc *service, SysSvcStatus *status);
  // Reads the registered configuration; texts point into the handle.
  int (*query_config)(SysSvc *service, SysSvcConfig *config);
  // Deletes the record; the handle stays to be closed.
  int (*delete_service)(SysSvc *service);
  // Runs the entry's main in the calling thread and delivers controls to
  // the handler it registers: SIGTERM and SIGINT as STOP, SIGHUP as
  // INTERROGATE. Returns when main returns: 0, or an error when signals
  // cannot be set up.
  int (*run_dispatcher)(const SysSvcTableEntry *entry, int argc, char **argv);
  // Called by the service's main; null when no dispatcher runs.
  SysSvcStatusHandle *(*register_handler)(const char *name, SysSvcHandler handler);
  // Reports a status. The record is written when the service is installed
  // and not owned by another live process; a service running without a
  // record keeps its status in memory. 0 or a negative error.
  int (*set_status)(SysSvcStatusHandle *handle, const SysSvcStatus *status);
};

// The record-file implementation.
const SysSvcOps *Sys_x_SvcOps();

// The directory of the records: CORVANE_SERVICE_DIR or the default.
const char *Sys_x_SvcDirectory();

// The running program's own path into buffer; 0, or ERR_FILE_OPEN (with the
// service error number) when it cannot be read or does not fit.
int Sys_x_SvcProgramPath(char *buffer, int size);

// The calling thread's last service error number (0 when none).
int Sys_x_SvcLastError();
void Sys_x_SvcSetLastError(int number);
// Text of a service error number (errno values through strerror); never null.
const char *Sys_x_SvcErrorMessage(int number, char *buffer, int size);
