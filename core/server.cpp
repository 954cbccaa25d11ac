// Start-up and run state of the server process.
//
// Order matters here. Set-up reads CORVANE_ROOT and checks that the root
// exists before anything is created, then takes the single-instance lock on
// <root>siglock before anything under the root is emptied or written: a
// second instance pointed at the same root must leave the running one's
// temp files, locks and process-id file alone. Only then are the work
// directories emptied (without following links, dir_purge), the process id
// written and the logs opened; lines logged before that are lost, which is
// why the early failures are events (syslog and standard error).
//
// g_stop_requested is not cleared by set-up: a stop that arrives during
// start-up ends the server once start-up completes.
#include "core/server.h"

#include "core/server_config.h"
#include "core/server_steps.h"
#include "foundation/sys/deferred_release.h"
#include "foundation/sys/dir_make.h"
#include "foundation/sys/dir_purge.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/sys/threadpool.h"
#include "foundation/sys/unique_id.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

std::atomic<bool> g_stop_requested{false};
std::atomic<bool> g_shutdown_done{false};
std::atomic<bool> g_service_stop[SERVER_STOP_COUNT];
std::atomic<int64_t> g_start_time{0};

// Written by set-up on the service thread before any other thread exists.
std::string g_root_dir;
std::string g_shutdown_marker_path;

std::mutex g_local_ip_mutex;
std::string g_server_local_ip = "127.0.0.1";

std::atomic<SysHandle> g_remote_gateway_slots{nullptr};
std::mutex g_gateway_slots_mutex;
int g_remote_gateway_count = 0;  // slots of the semaphore made last

// Why the start failed (server_start_failure); written by the service
// thread before it returns from server_main.
std::atomic<int> g_start_failure{0};
std::string g_start_failure_info;

// Remembers why the start fails with rc, before the clean-up records codes
// of its own: -1 only says that a step failed, the code recorded last says
// which and why.
int start_failed(int rc) {
  int newest = err_get();
  int code = rc == ERR_SERVER_SHUTDOWN && newest < 0 ? newest : rc;
  const char *info = err_info(code);
  g_start_failure_info = info ? info : "";
  g_start_failure = code;
  return rc;
}

// The single-instance lock on <root>siglock, held until the process ends.
BufFile *g_siglock = nullptr;

// Shutdown-marker look, reused for 5 s.
std::mutex g_marker_mutex;
int64_t g_marker_checked_ms = 0;
bool g_marker_present = false;

struct StrArrayFree {
  void operator()(char **array) const { strarr_free(array); }
};
using StrArrayPtr = std::unique_ptr<char *, StrArrayFree>;

void log_system(int level, int code, const char *text) {
  log_module(LOG_MOD_SYSTEM, 0, level, code, "%s", text);
}

// The directories set-up needs under the root, made when missing, so that
// an empty root directory starts.
constexpr const char *kSetupDirs[] = {
    "conf",         "logs",        "logs/java",    "spool/message", "spool/distribute",
    "temp",         "locks/pop3",  "locks/smtp",   "locks/system",  "locks/msgid",
    "locks/inout",  "control",
};

// Takes the exclusive lock on <root>siglock. 0, or ERR_ALREADY_RUNNING after
// the lock was refused and a pause of 5 s. A file that cannot be opened at
// all does not stop the start.
int take_siglock(const std::string &root) {
  std::string path = root + "siglock";
  BufFile *file = Sys_x_OpenWrite(path.c_str(), 0, 0);
  if (!file) return 0;
  if (Sys_x_Lock(file, 1) != 0) {
    Sys_x_Close(file);
    log_module(LOG_MOD_SYSTEM, 0, 0, 9001, "Server already running");
    Sys_x_Sleep(5);
    err_set(ERR_ALREADY_RUNNING, path.c_str());
    return ERR_ALREADY_RUNNING;
  }
  g_siglock = file;
  return 0;
}

// Closes the single-instance lock, when taken.
void release_siglock() {
  if (!g_siglock) return;
  (void)Sys_x_Close(g_siglock);
  g_siglock = nullptr;
}

void write_process_id(const std::string &root) {
  std::string path = root + "control/.processid";
  BufFile *file = Sys_x_OpenWrite(path.c_str(), 0, 0);
  if (!file) return;
  char text[32];
  int n = Sys_x_Snprintf(text, sizeof text, "%llu",
                         static_cast<unsigned long long>(Sys_x_ProcessId()));
  if (n > 0) (void)Sys_x_Write(file, text, n);
  Sys_x_Close(file);
}

// Makes the set-up directories and empties the work directories. -1, with
// the directory's path recorded, when one cannot be made or written, or
// cannot be entered without following a symbolic link (nothing is made or
// emptied through such a link).
int prepare_work_dirs(const std::string &root) {
  for (const char *dir : kSetupDirs)
    if (dir_make_at(root.c_str(), dir) != 0) return -1;
  for (const char *dir : {"temp", "locks/pop3", "locks/smtp", "locks/system", "locks/msgid"})
    (void)dir_purge_at(root.c_str(), dir);
  for (const char *dir : {"locks/inout", "control"})
    if (dir_purge_at(root.c_str(), dir) == ERR_OPENDIR) return -1;
  return 0;
}

// Runs one set-up step; a non-zero result ends set-up with it.
int setup_step(ServerStep step) {
  ServerStepEnd end;
  int rc = server_step_run(step, &end);
  return end == SERVER_END_NONE ? 0 : rc;
}

}  // namespace

bool server_stop_requested() { return g_stop_requested.load(); }
int server_start_failure() { return g_start_failure.load(); }
const char *server_start_failure_info() { return g_start_failure_info.c_str(); }
void server_request_stop() { g_stop_requested = true; }
bool server_shutdown_done() { return g_shutdown_done.load(); }
void server_set_shutdown_done(bool done) { g_shutdown_done = done; }

bool server_service_stop(ServerServiceStop service) {
  return service >= 0 && service < SERVER_STOP_COUNT && g_service_stop[service].load();
}

const char *server_root_dir() { return g_root_dir.c_str(); }

const char *server_local_ip() {
  // The text changes only during set-up, before other threads read it.
  std::lock_guard<std::mutex> guard(g_local_ip_mutex);
  return g_server_local_ip.c_str();
}

void server_set_local_ip(const char *address) {
  std::lock_guard<std::mutex> guard(g_local_ip_mutex);
  g_server_local_ip = address && *address ? address : "127.0.0.1";
}

void server_pick_local_ip() {
  char **list = net_local_addresses();
  if (!list) return;
  for (char **p = list; *p; ++p) {
    if (strcmp(*p, "127.0.0.1") != 0) {
      server_set_local_ip(*p);
      break;
    }
  }
  net_local_addresses_free(list);
}

int64_t server_start_time() { return g_start_time.load(); }

SysHandle server_remote_gateway_slots() { return g_remote_gateway_slots.load(); }

void server_resize_remote_gateway_slots(int count) {
  if (count < 0) count = 0;
  std::lock_guard<std::mutex> guard(g_gateway_slots_mutex);
  if (count == g_remote_gateway_count) return;
  g_remote_gateway_slots = count > 0 ? Sys_x_CreateSemaphore(count, count) : nullptr;
  g_remote_gateway_count = count;
}

StrArray server_build_args(int argc, char **argv, int *count_out) {
  auto *array = static_cast<char **>(Sys_x_Alloc(sizeof(char *) * size_t(argc + 1)));
  if (!array) return nullptr;
  for (int i = 0; i < argc; ++i) {
    size_t n = strlen(argv[i]);
    array[i] = static_cast<char *>(Sys_x_Alloc(n + 1));
    if (!array[i]) {
      strarr_free(array);
      return nullptr;
    }
    memcpy(array[i], argv[i], n);
  }
  StrArray result = array;
  if (char *line = Sys_x_GetSetting("MAIL_CMD_LINE")) {
    StrArray words = strarr_split(line, " ");
    Sys_x_Free(line);
    if (!words) {
      strarr_free(result);
      return nullptr;
    }
    StrArray joined = strarr_concat(result, words);
    if (!joined) {
      strarr_free(words);
      strarr_free(result);
      return nullptr;
    }
    Sys_x_Free(words);  // its strings now belong to joined
    result = joined;
  }
  if (count_out) *count_out = strarr_count(result);
  return result;
}

int server_probe_port(const char *address, int port) {
  uint32_t number = 0;
  if (!address || net_resolve_host(address, &number) != 0) return 2;
  char text[SYS_ADDR_TEXT_SIZE];
  SysSockAddr peer;
  if (Sys_x_MakeSockAddrText(&peer, Sys_x_IpToText(number, text), port) != 0) return 2;
  SysSocket sock = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  if (sock == SYS_INVALID_SOCKET) return 3;
  int rc = Sys_x_ConnectTimeout(sock, &peer, 10);
  Sys_x_CloseSocket(sock);
  return rc == 0 ? 0 : 1;
}

namespace {

struct PortService {
  const char *name;
  bool ServerConfig::*port_key;
  ConfigIntGet port;
  std::vector<ListenerAddress> ServerConfig::*listeners;
  int code_single, code_all, code_own;
};

constexpr PortService kPortServices[] = {
    {"SMTP", &ServerConfig::smtp_port_key, CONFIG_GET(smtp.port),
     &ServerConfig::smtp_listeners, 980, 981, 981},
    {"POP3", &ServerConfig::pop3_port_key, CONFIG_GET(pop3.port),
     &ServerConfig::pop3_listeners, 982, 983, 984},
    {"IMAP4", &ServerConfig::imap4_port_key, CONFIG_GET(imap4.port),
     &ServerConfig::imap4_listeners, 985, 986, 987},
};

bool is_all(const std::string &address) {
  return address.size() == 3 && (address[0] | 0x20) == 'a' && (address[1] | 0x20) == 'l' &&
         (address[2] | 0x20) == 'l';
}

}  // namespace

namespace {

// Records which address of which service stops the start (the probe's
// answer: 0 something listens, 2 no such address, 3 no socket).
int port_taken(const char *service, const char *address, int port, int probe) {
  char text[256];
  Sys_x_Snprintf(text, sizeof text, "%s listen address %s:%d %s", service, address, port,
                 probe == 0   ? "is taken: something already listens there"
                 : probe == 2 ? "cannot be resolved"
                              : "cannot be checked (no socket)");
  (void)err_set(ERR_SOCKET_BIND, text);
  return 1;
}

}  // namespace

int server_check_ports() {
  std::shared_ptr<const ServerConfig> config = server_config();
  for (const PortService &s : kPortServices) {
    if ((*config).*s.port_key) {
      int port = s.port(*config);
      int probe = server_probe_port("127.0.0.1", port);
      if (probe != 1) {
        log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, s.code_single,
                   "%s Service IP:PORT(%s:%d) already was bind or fail to create", s.name,
                   "127.0.0.1", port);
        return port_taken(s.name, "127.0.0.1", port, probe);
      }
      continue;
    }
    for (const ListenerAddress &entry : (*config).*s.listeners) {
      bool all = is_all(entry.address);
      const char *address = all ? "127.0.0.1" : entry.address.c_str();
      int probe = server_probe_port(address, entry.port);
      if (probe == 1) continue;
      if (all)
        log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, s.code_all,
                   "%s Service IP:PORT(%s:%d) already was bind or fail to create", s.name,
                   address, entry.port);
      else
        log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, s.code_own,
                   "%s Service IP:PORT(%s:%d) already was bind  or fail to create", s.name,
                   address, entry.port);
      return port_taken(s.name, address, entry.port, probe);
    }
  }
  return 0;
}

bool server_shutdown_marker(bool force) {
  std::lock_guard<std::mutex> guard(g_marker_mutex);
  int64_t now = Sys_x_NowMs();
  if (!force && g_marker_checked_ms != 0 && now <= g_marker_checked_ms + 5000)
    return g_marker_present;
  g_marker_present = !g_shutdown_marker_path.empty() &&
                     Sys_x_FileExists(g_shutdown_marker_path.c_str());
  g_marker_checked_ms = now;
  return g_marker_present;
}

void server_remove_shutdown_marker() {
  if (!g_shutdown_marker_path.empty() && Sys_x_FileExists(g_shutdown_marker_path.c_str()))
    (void)Sys_x_DeleteFile(g_shutdown_marker_path.c_str());
}

void server_cleanup() {
  namedlock_shutdown();
  server_remove_shutdown_marker();
  release_siglock();
}

int server_setup() {
  g_start_time = Sys_x_NowMs() / 1000;
  unique_id_init();
  g_root_dir.clear();

  char *setting = Sys_x_GetSetting("CORVANE_ROOT");
  if (!setting) {
    // Reported when the start fails (the logs are not open yet).
    err_set(ERR_SERVER_SHUTDOWN, "CORVANE_ROOT was not set");
    return -1;
  }
  std::string root = setting;
  Sys_x_Free(setting);
  if (root.empty() || !Sys_x_IsDir(root.c_str())) {
    err_set(ERR_MAIL_ROOT_NOT_FOUND, root.empty() ? "CORVANE_ROOT is empty" : root.c_str());
    return ERR_MAIL_ROOT_NOT_FOUND;
  }
  if (root.back() != '/') root += '/';

  if (int rc = take_siglock(root)) return rc;
  if (prepare_work_dirs(root) != 0) return -1;
  write_process_id(root);
  g_shutdown_marker_path = root + "control/.shutdown";
  for (auto &flag : g_service_stop) flag = false;

  g_root_dir = root;
  (void)Sys_x_SetRootDir(root.c_str());
  (void)log_open_all();
  log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 900, "Starting %s(%s)...", SERVER_PRODUCT,
             SERVER_BUILD_MARK);
  // Every connection holds a descriptor; the soft limit is often far below
  // what the system allows the process.
  int64_t files = Sys_x_RaiseFileLimit();
  if (files >= 0)
    log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, 0, "open file limit: %lld",
               static_cast<long long>(files));
  else
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 0, "open file limit unknown: %s", err_get_text());

  if (int rc = deferred_release_init(deferred_release())) return rc;

  if (int rc = config_setup(root.c_str())) return rc < 0 ? rc : -1;
  int slots = server_config()->sendmail.remotegateway_max_concurrence;
  if (slots > 0 && !g_remote_gateway_slots.load()) {
    g_remote_gateway_slots = Sys_x_CreateSemaphore(slots, slots);
    g_remote_gateway_count = slots;
  }
  for (ServerStep step : {SERVER_STEP_MAIL_STORE, SERVER_STEP_DOMAINS, SERVER_STEP_DOMAIN_LISTS,
                          SERVER_STEP_VIRTUAL_DOMAINS, SERVER_STEP_ALIASES,
                          SERVER_STEP_ADDRESS_BOOK, SERVER_STEP_ORGANIZATION,
                          SERVER_STEP_ACCOUNT_CACHE}) {
    if (int rc = setup_step(step)) return rc;
  }

  log_system(LOG_MESSAGE, 9701, "setup global lock resource");
  if (int rc = namedlock_init()) return rc;
  if (int rc = setup_step(SERVER_STEP_DNS_CACHE)) {
    namedlock_shutdown();
    return rc;
  }

  if (server_step_present(SERVER_STEP_LOCAL_IP))
    (void)setup_step(SERVER_STEP_LOCAL_IP);
  else
    server_pick_local_ip();

  for (ServerStep step :
       {SERVER_STEP_ANTISPAM, SERVER_STEP_GREYLIST, SERVER_STEP_CONTENT_RBL, SERVER_STEP_INTENT,
        SERVER_STEP_MONITOR_DUPS, SERVER_STEP_SSL, SERVER_STEP_CUSTOM_MESSAGES,
        SERVER_STEP_BLACKLIST, SERVER_STEP_WHITELIST, SERVER_STEP_SPAM_IP_LIST,
        SERVER_STEP_NETCTRL_SMTP, SERVER_STEP_NETCTRL_POP3, SERVER_STEP_NETCTRL_SENDMAIL,
        SERVER_STEP_NETCTRL_IMAP4, SERVER_STEP_VIRUS_DIRS}) {
    if (int rc = setup_step(step)) return rc;
  }
  for (ServerStep step : {SERVER_STEP_DISTRIBUTE_QUEUE, SERVER_STEP_ARCHIVE}) {
    if (int rc = setup_step(step)) return rc;
  }
  return 0;
}

int server_main(int argc, char **argv) {
  g_start_failure = 0;
  g_start_failure_info.clear();
  if (int rc = Sys_x_Init()) {
    log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 905, "%s", err_text(rc));
    return start_failed(rc);
  }
  err_clear();
  int arg_count = 0;
  // Nothing reads an option from it; it lives as long as the start.
  StrArrayPtr args(server_build_args(argc, argv, &arg_count));
  if (!args) {
    log_module(0, 0, LOG_ERROR, 906, "%s", err_get_text());
    int code = start_failed(err_get());
    Sys_x_Cleanup();
    return code;
  }

  // Pools tell their workers from the run state whether the server stops.
  threadpool_set_stop_query([] { return server_stop_requested() ? 1 : 0; });

  int rc = server_setup();
  if (rc < 0) {
    start_failed(rc);
    log_module(0, 0, 0, 907, "setup server fail");
    release_siglock();
    args.reset();
    log_flush_all(2);
    Sys_x_Cleanup();
    return rc;
  }

  log_system(LOG_MESSAGE, 9810, "Starting autoclean thread");
  (void)deferred_release_start();

  for (int step = SERVER_STEP_DNS_CLEANER; step <= SERVER_STEP_UPDATE; ++step) {
    ServerStepEnd end;
    rc = server_step_run(ServerStep(step), &end);
    if (end != SERVER_END_NONE) start_failed(rc);
    if (end == SERVER_END_RETURN) {
      log_flush_all(2);
      return rc;
    }
    if (end == SERVER_END_COMMON) {
      args.reset();
      server_cleanup();
      log_flush_all(2);
      Sys_x_Cleanup();
      return rc;
    }
  }
  args.reset();

  log_system(LOG_MESSAGE, 912, "Start all services successfully!");
  // Short steps: the stop below joins every module, and a service manager
  // waits for the whole of it.
  while (!server_stop_requested()) Sys_x_SleepMs(200);
  log_system(LOG_MESSAGE, 912, "start to shutdown all services ...");
  // Every module is stopped, last started first, and its threads joined
  // before the process ends: they read module state that the exit destroys.
  // The pools' workers are joined too, so their destroy must not be skipped.
  threadpool_set_stop_query(nullptr);
  for (int step = SERVER_STEP_COUNT - 1; step >= 0; --step) server_step_stop(ServerStep(step));
  deferred_release_stop();
  release_siglock();
  server_set_shutdown_done(true);
  // Queued lines would be lost when the process ends right after.
  log_flush_all(5);
  return 0;
}
