// The server process: start-up (server_main, server_setup), the run state
// that long-running loops poll, and the shutdown marker.
//
// server_main runs on the service thread: it prepares the root directory,
// takes the single-instance lock, opens the logs, loads the configuration
// and starts every module in a fixed order (core/server_steps.h), then
// waits for a stop request. Everything here is process-wide.
#pragma once

#include "foundation/sys/sys_x.h"
#include "foundation/text/strarr.h"

#include <cstdint>

#if defined(__aarch64__)
inline constexpr const char *SERVER_PRODUCT = "Corvane 4.3.0 (Linux/aarch64)";
#else
inline constexpr const char *SERVER_PRODUCT = "Corvane 4.3.0 (Linux/x86_64)";
#endif
inline constexpr const char *SERVER_BUILD_MARK = "200911171109t";

// Per-service stop bytes, cleared at set-up; nothing in the system sets
// them, and the loops of those services treat a set byte like a stop.
enum ServerServiceStop : int {
  SERVER_STOP_SMTP,
  SERVER_STOP_POP3,
  SERVER_STOP_IMAP4,
  SERVER_STOP_SENDMAIL,
  SERVER_STOP_LOCALMAIL,
  SERVER_STOP_COUNT
};

// Runs the whole server: 0 after a stop request, or a negative error code
// when the start failed.
int server_main(int argc, char **argv);
// Prepares the root directory and loads the configuration. 0 or a negative
// error code: -1 without CORVANE_ROOT or when a work directory cannot be
// made, ERR_MAIL_ROOT_NOT_FOUND, ERR_ALREADY_RUNNING, the code of a
// server.xml that cannot be read or parsed.
int server_setup();
// The code that tells why the last start failed (for a step that ended
// with -1, the code recorded with its failure), 0 when none did; and the
// info text recorded with that code, which names the path or address
// concerned ("" when none). Both are kept past the clean-up of the start.
int server_start_failure();
const char *server_start_failure_info();
// Undoes set-up after a failed start: named locks, shutdown marker.
void server_cleanup();
// The process arguments followed by the blank-separated words of the
// setting MAIL_CMD_LINE. New array (strarr_free), null when memory runs out.
StrArray server_build_args(int argc, char **argv, int *count_out);

// `g_stop_requested`: raised by the service's control handler on STOP or
// SHUTDOWN; every long-running loop polls it once per pass.
bool server_stop_requested();
void server_request_stop();
// `g_shutdown_done`: set when server_main leaves after a stop request.
bool server_shutdown_done();
void server_set_shutdown_done(bool done);
bool server_service_stop(ServerServiceStop service);

// `g_root_dir`: the server root ending with '/', empty before set-up has
// checked it.
const char *server_root_dir();
// `g_server_local_ip`: the server's own IPv4 address, default "127.0.0.1".
const char *server_local_ip();
void server_set_local_ip(const char *address);
// Sets server_local_ip to the first local IPv4 address other than 127.0.0.1.
void server_pick_local_ip();
// Seconds since 1970 at which set-up began (reload stamp of a file that
// could not be read at start).
int64_t server_start_time();

// `g_remote_gateway_slots`: counting semaphore with
// SMAIL_REMOTEGATEWAY_MAX_CONCURRENCE slots, taken by remote-gateway
// delivery; null when that value is 0 or less. Made at set-up.
SysHandle server_remote_gateway_slots();
// After a reload: when count differs from the count last used, a new
// semaphore with count slots (none for 0 or less) takes the old one's
// place. The old one is left open, never closed under a thread that still
// waits on it or gives a slot back to it.
void server_resize_remote_gateway_slots(int count);

// Tells whether something listens at address:port: 0 a connection
// succeeded, 1 free, 2 the address cannot be resolved, 3 no socket.
int server_probe_port(const char *address, int port);

// Probes every listen address of the configuration, SMTP, then POP3, then
// IMAP4: the port of a port key (SMTP_PORT ...) on 127.0.0.1, else every
// listener entry ("all" probed on 127.0.0.1). 0 when all are free, 1 (after
// a log line naming the service and address) at the first that is not.
int server_check_ports();

// True when <root>control/.shutdown exists. Without force the answer of
// the last look is reused for about 5 s.
bool server_shutdown_marker(bool force);
void server_remove_shutdown_marker();
