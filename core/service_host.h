// The service glue of the server program: --install, --remove, the usage
// lines, and the service's entry, control handler and status reports over
// the platform's service registry (foundation/sys/sys_x_svc.h).
#pragma once

inline constexpr const char *SERVICE_NAME = "Corvane";
inline constexpr const char *SERVICE_DISPLAY_NAME = "Corvane Server(4.3.0)";
// Program file registered by --install, beside the running program.
inline constexpr const char *SERVICE_PROGRAM_NAME = "corvane";

// Program entry. Returns the process exit status: 0, or non-zero when
// install or remove failed or the service's start failed (then the negated
// error code of the start, e.g. 8 for ERR_MAIL_ROOT_NOT_FOUND).
int service_host_main(int argc, char **argv);

// Registers the service with the given start type: 1 done, 0 failed (the
// reason printed).
int service_install(int start_type);
// Stops the service when it runs, waits while it stops, and deletes it:
// 1 done, 0 failed.
int service_remove();
// The service's entry, run by the dispatcher.
void service_main(int argc, char **argv);
// STOP and SHUTDOWN raise the stop request; other codes re-report.
void service_control_handler(int code);
// One status report; non-zero on success.
int service_set_status(int state, int exit_code, int wait_hint);
// "<message> (0x<number>)" of the thread's last service error into buffer,
// or an empty text. Returns buffer.
char *service_error_text(char *buffer, int size);
// Writes an error event "Corvane error: <n> {<operation>}: <error text>".
void service_report_error(const char *operation);
