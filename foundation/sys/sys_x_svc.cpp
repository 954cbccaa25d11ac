// Service registry of record files, the control path by signals and the
// dispatcher that runs a service in the calling process.
//
// A record is a text file of NAME=VALUE lines. Every change of a record
// (create, status report, start, delete) happens under an exclusive flock
// on "<dir>/.lock" and replaces the file whole: the new text goes to a
// temporary file in the same directory, is fsynced and renamed over the old
// one (create links it instead, which fails when the name is taken), and
// the directory is fsynced. Readers need no lock.
//
// A recorded pid is trusted only together with the process start time read
// from /proc when it was recorded, so a pid the kernel has since given to
// another program is never signalled and never counts as running.
#include "foundation/sys/sys_x_svc.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct SysSvcManager {
  std::string dir;
};

namespace {

const char *const kDefaultDir = "/var/lib/corvane/services";

thread_local int t_last_error = 0;

// One record: configuration and status.
struct Record {
  std::string name, display_name, binary_path, dependencies;  // dependencies joined by ','
  int service_type = SYS_SVC_OWN_PROCESS;
  int start_type = SYS_SVC_DEMAND_START;
  int error_control = SYS_SVC_ERROR_NORMAL;
  SysSvcStatus status{};
  int64_t pid_start = 0;  // start time of status.pid in clock ticks since boot
};

// Records the failure: service error number, error code with info.
int fail(int number, int code, const std::string &info) {
  t_last_error = number;
  err_set(code, info.c_str());
  return code;
}

bool valid_name(const char *name) {
  if (!name || !*name || name[0] == '.' || strlen(name) >= SYS_SVC_NAME_MAX) return false;
  for (const char *p = name; *p; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.' || c == '(' || c == ')';
    if (!ok) return false;
  }
  return true;
}

// A value that fits on one line of a record.
bool valid_text(const char *text) {
  return text && strlen(text) < SYS_SVC_TEXT_MAX && !strpbrk(text, "\r\n");
}

std::string record_path(const std::string &dir, const std::string &name) {
  return dir + "/" + name + ".service";
}

// Start time of a process (field 22 of /proc/<pid>/stat); 0 when it does not
// exist or is a zombie.
int64_t process_start(int64_t pid) {
  if (pid <= 0) return 0;
  char path[64];
  snprintf(path, sizeof path, "/proc/%lld/stat", static_cast<long long>(pid));
  FILE *f = fopen(path, "r");
  if (!f) return 0;
  char buf[1024];
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = '\0';
  // The command name may hold blanks and parentheses: fields follow the last ')'.
  char *p = strrchr(buf, ')');
  if (!p) return 0;
  p += 2;
  if (*p == 'Z' || *p == 'X') return 0;
  char *save = nullptr;
  char *tok = strtok_r(p, " ", &save);  // field 3, the state
  for (int field = 3; tok && field < 22; ++field) tok = strtok_r(nullptr, " ", &save);
  return tok ? strtoll(tok, nullptr, 10) : 0;
}

bool process_alive(int64_t pid, int64_t start) {
  if (pid <= 0) return false;
  int64_t now = process_start(pid);
  return now != 0 && (start == 0 || now == start);
}

int to_int(const std::string &v) { return int(strtol(v.c_str(), nullptr, 10)); }

// Parses a record; false when the text lacks the name.
bool parse_record(const std::string &text, Record *rec) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), v = line.substr(eq + 1);
    SysSvcStatus &s = rec->status;
    if (key == "name") rec->name = v;
    else if (key == "display_name") rec->display_name = v;
    else if (key == "binary_path") rec->binary_path = v;
    else if (key == "dependencies") rec->dependencies = v;
    else if (key == "service_type") rec->service_type = s.service_type = to_int(v);
    else if (key == "start_type") rec->start_type = to_int(v);
    else if (key == "error_control") rec->error_control = to_int(v);
    else if (key == "state") s.current_state = to_int(v);
    else if (key == "controls_accepted") s.controls_accepted = to_int(v);
    else if (key == "win32_exit_code") s.win32_exit_code = to_int(v);
    else if (key == "service_exit_code") s.service_exit_code = to_int(v);
    else if (key == "check_point") s.check_point = to_int(v);
    else if (key == "wait_hint") s.wait_hint = to_int(v);
    else if (key == "pid") s.pid = strtoll(v.c_str(), nullptr, 10);
    else if (key == "pid_start") rec->pid_start = strtoll(v.c_str(), nullptr, 10);
  }
  if (rec->status.current_state < SYS_SVC_STOPPED) rec->status.current_state = SYS_SVC_STOPPED;
  return valid_name(rec->name.c_str());
}

std::string format_record(const Record &r) {
  const SysSvcStatus &s = r.status;
  char tail[512];
  snprintf(tail, sizeof tail,
           "service_type=%d\nstart_type=%d\nerror_control=%d\nstate=%d\ncontrols_accepted=%d\n"
           "win32_exit_code=%d\nservice_exit_code=%d\ncheck_point=%d\nwait_hint=%d\npid=%lld\n"
           "pid_start=%lld\n",
           r.service_type, r.start_type, r.error_control, s.current_state, s.controls_accepted,
           s.win32_exit_code, s.service_exit_code, s.check_point, s.wait_hint,
           static_cast<long long>(s.pid), static_cast<long long>(r.pid_start));
  return "name=" + r.name + "\ndisplay_name=" + r.display_name + "\nbinary_path=" +
         r.binary_path + "\ndependencies=" + r.dependencies + "\n" + tail;
}

// 0 with the record, ENOENT when missing, another errno, or -1 when invalid.
int read_record(const std::string &path, Record *rec) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return errno;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 && text.size() < 64 * 1024) text.append(buf, size_t(n));
  int e = n < 0 ? errno : 0;
  close(fd);
  if (e) return e;
  *rec = Record{};
  return parse_record(text, rec) ? 0 : -1;
}

int fsync_dir(const std::string &dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = fsync(fd) == 0 ? 0 : errno;
  close(fd);
  return rc;
}

// Writes the record durably; with exclusive set fails with EEXIST when a
// record of the name exists. 0 or an errno.
int write_record(const std::string &dir, const Record &rec, bool exclusive) {
  static std::atomic<unsigned> counter{0};
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".tmp.%d.%u", int(getpid()), counter.fetch_add(1));
  std::string tmp = dir + "/." + rec.name + suffix;
  std::string text = format_record(rec);
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  int e = 0;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t w = write(fd, text.data() + done, text.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      e = errno;
      break;
    }
    done += size_t(w);
  }
  if (!e && fsync(fd) != 0) e = errno;
  close(fd);
  std::string final_path = record_path(dir, rec.name);
  if (!e) {
    if (exclusive)
      e = link(tmp.c_str(), final_path.c_str()) == 0 ? 0 : errno;
    else
      e = rename(tmp.c_str(), final_path.c_str()) == 0 ? 0 : errno;
  }
  unlink(tmp.c_str());
  if (!e) e = fsync_dir(dir);
  return e;
}

// Exclusive lock on the directory's lock file for one change of a record.
class DirLock {
 public:
  explicit DirLock(const std::string &dir) {
    fd_ = open((dir + "/.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = errno;
        break;
      }
    }
  }
  ~DirLock() {
    if (fd_ >= 0) close(fd_);
  }
  DirLock(const DirLock &) = delete;
  DirLock &operator=(const DirLock &) = delete;
  int error() const { return error_; }

 private:
  int fd_ = -1;
  int error_ = 0;
};

// The status a reader sees: a recorded process that is gone is STOPPED.
SysSvcStatus visible_status(const Record &rec) {
  SysSvcStatus s = rec.status;
  s.service_type = rec.service_type;
  if (s.current_state != SYS_SVC_STOPPED && !process_alive(s.pid, rec.pid_start)) {
    s.current_state = SYS_SVC_STOPPED;
    s.controls_accepted = 0;
    s.check_point = 0;
    s.wait_hint = 0;
  }
  if (s.current_state == SYS_SVC_STOPPED) s.pid = 0;
  return s;
}

int mkdir_parents(const std::string &dir) {
  std::string part;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    part = dir.substr(0, pos);
    if (part.empty()) continue;
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

}  // namespace

struct SysSvc {
  std::string dir;
  std::string name;
  Record config;  // as read when opened; query_config points into it
  std::string dependency_list;
};

namespace {

SysSvcManager *open_manager() {
  std::string dir = Sys_x_SvcDirectory();
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (int e = mkdir_parents(dir)) {
    fail(e, ERR_DIR_CREATE, dir);
    return nullptr;
  }
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0) {
    fail(errno, ERR_FILE_OPEN, dir);
    return nullptr;
  }
  auto *m = new SysSvcManager;
  m->dir = dir;
  return m;
}

void close_manager(SysSvcManager *manager) { delete manager; }

SysSvc *make_handle(const std::string &dir, const Record &rec) {
  auto *h = new SysSvc;
  h->dir = dir;
  h->name = rec.name;
  h->config = rec;
  return h;
}

SysSvc *create_service(SysSvcManager *manager, const SysSvcConfig *config) {
  if (!manager || !config || !valid_name(config->name) || !valid_text(config->display_name) ||
      !valid_text(config->binary_path) || config->binary_path[0] != '/') {
    fail(SYS_SVC_ERR_INVALID_PARAMETER, ERR_FILE_CREATE, config && config->name ? config->name : "");
    return nullptr;
  }
  Record rec;
  rec.name = config->name;
  rec.display_name = config->display_name;
  rec.binary_path = config->binary_path;
  rec.service_type = config->service_type;
  rec.start_type = config->start_type;
  rec.error_control = config->error_control;
  for (const char *d = config->dependencies; d && *d; d += strlen(d) + 1) {
    if (!valid_name(d)) {
      fail(SYS_SVC_ERR_INVALID_PARAMETER, ERR_FILE_CREATE, d);
      return nullptr;
    }
    if (!rec.dependencies.empty()) rec.dependencies += ',';
    rec.dependencies += d;
  }
  rec.status.service_type = rec.service_type;
  rec.status.current_state = SYS_SVC_STOPPED;
  DirLock lock(manager->dir);
  if (lock.error()) {
    fail(lock.error(), ERR_FILE_CREATE, manager->dir);
    return nullptr;
  }
  int e = write_record(manager->dir, rec, true);
  if (e == EEXIST) {
    fail(SYS_SVC_ERR_EXISTS, ERR_FILE_CREATE, rec.name);
    return nullptr;
  }
  if (e) {
    fail(e, ERR_FILE_CREATE, record_path(manager->dir, rec.name));
    return nullptr;
  }
  return make_handle(manager->dir, rec);
}

SysSvc *open_service(SysSvcManager *manager, const char *name) {
  if (!manager || !valid_name(name)) {
    fail(SYS_SVC_ERR_DOES_NOT_EXIST, ERR_FILE_OPEN, name ? name : "");
    return nullptr;
  }
  Record rec;
  int e = read_record(record_path(manager->dir, name), &rec);
  if (e == ENOENT) {
    fail(SYS_SVC_ERR_DOES_NOT_EXIST, ERR_FILE_OPEN, name);
    return nullptr;
  }
  if (e || rec.name != name) {
    fail(e > 0 ? e : SYS_SVC_ERR_INVALID_RECORD, ERR_FILE_STRUCTURE, record_path(manager->dir, name));
    return nullptr;
  }
  return make_handle(manager->dir, rec);
}

void close_service(SysSvc *service) { delete service; }

// Reads the current record of an open handle.
int reread(SysSvc *service, Record *rec) {
  int e = read_record(record_path(service->dir, service->name), rec);
  if (e == ENOENT) return fail(SYS_SVC_ERR_DOES_NOT_EXIST, ERR_FILE_OPEN, service->name);
  if (e) return fail(e > 0 ? e : SYS_SVC_ERR_INVALID_RECORD, ERR_FILE_STRUCTURE, service->name);
  return 0;
}

int query_status(SysSvc *service, SysSvcStatus *status) {
  if (!service || !status) return fail(SYS_SVC_ERR_INVALID_PARAMETER, ERR_FILE_OPEN, "");
  Record rec;
  if (int rc = reread(service, &rec)) return rc;
  *status = visible_status(rec);
  return 0;
}

int query_config(SysSvc *service, SysSvcConfig *config) {
  if (!service || !config) return fail(SYS_SVC_ERR_INVALID_PARAMETER, ERR_FILE_OPEN, "");
  Record rec;
  if (int rc = reread(service, &rec)) return rc;
  service->config = rec;
  service->dependency_list.clear();
  for (char c : rec.dependencies) service->dependency_list += c == ',' ? '\0' : c;
  if (!rec.dependencies.empty()) service->dependency_list += '\0';
  service->dependency_list += '\0';
  const Record &r = service->config;
  *config = SysSvcConfig{r.name.c_str(),  r.display_name.c_str(), r.binary_path.c_str(),
                         r.service_type,  r.start_type,           r.error_control,
                         service->dependency_list.data()};
  return 0;
}

// Child side of start_service: new session, quiet streams, default signals,
// then the program. Only async-signal-safe calls.
[[noreturn]] void exec_detached(int report_fd, const char *program, char *const argv[]) {
  setsid();
  int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 0);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  if (report_fd != 3) {
    dup2(report_fd, 3);
    report_fd = 3;
  }
  fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  close_range(4, ~0U, 0);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  pid_t self = getpid();
  (void)!write(report_fd, &self, sizeof self);
  execve(program, argv, environ);
  int e = errno;
  (void)!write(report_fd, &e, sizeof e);
  _exit(127);
}

int start_service(SysSvc *service, int argc, const char *const *argv) {
  if (!service) return fail(SYS_SVC_ERR_INVALID_PARAMETER, ERR_EXEC_PROCESS, "");
  DirLock lock(service->dir);
  if (lock.error()) return fail(lock.error(), ERR_FILE_OPEN, service->dir);
  Record rec;
  if (int rc = reread(service, &rec)) return rc;
  if (visible_status(rec).current_state != SYS_SVC_STOPPED)
    return fail(SYS_SVC_ERR_ALREADY_RUNNING, ERR_ALREADY_RUNNING, rec.name);

  std::vector<std::string> args{rec.binary_path};
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  std::vector<char *> cargv;
  for (auto &a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(errno, ERR_EXEC_PROCESS, rec.binary_path);
  // Two forks: the service is not our child, so it never lingers as our
  // zombie, and it lives on when the caller ends.
  pid_t middle = fork();
  if (middle < 0) {
    int e = errno;
    close(fds[0]);
    close(fds[1]);
    return fail(e, ERR_EXEC_PROCESS, rec.binary_path);
  }
  if (middle == 0) {
    close(fds[0]);
    pid_t service_pid = fork();
    if (service_pid == 0) exec_detached(fds[1], rec.binary_path.c_str(), cargv.data());
    _exit(service_pid < 0 ? 1 : 0);
  }
  close(fds[1]);
  int wstatus = 0;
  while (waitpid(middle, &wstatus, 0) < 0 && errno == EINTR) {
  }
  pid_t service_pid = 0;
  int exec_error = 0;
  ssize_t got = read(fds[0], &service_pid, sizeof service_pid);
  int64_t start = service_pid > 0 ? process_start(service_pid) : 0;
  if (got == ssize_t(sizeof service_pid) && read(fds[0], &exec_error, sizeof exec_error) <= 0)
    exec_error = 0;
  close(fds[0]);
  if (got != ssize_t(sizeof service_pid)) return fail(ECHILD, ERR_EXEC_PROCESS, rec.binary_path);
  if (exec_error) return fail(exec_error, ERR_EXEC_PROCESS, rec.binary_path);

  rec.status = SysSvcStatus{rec.service_type, SYS_SVC_START_PENDING, 0, 0, 0, 0, 0, service_pid};
  rec.pid_start = start;
  if (int e = write_record(service->dir, rec, false))
    return fail(e, ERR_FILE_WRITE, record_path(service->dir, rec.name));
  return 0;
}

int control_service(SysSvc *service, int control, SysSvcStatus *status) {
  if (!service) return fail(SYS_SVC_ERR_INVALID_PARAMETER, ERR_EXEC_PROCESS, "");
  Record rec;
  if (int rc = reread(service, &rec)) return rc;
  SysSvcStatus now = visible_status(rec);
  if (now.current_state == SYS_SVC_STOPPED)
    return fail(SYS_SVC_ERR_NOT_ACTIVE, ERR_EXEC_PROCESS, rec.name);
  int sig = 0;
  if (control == SYS_SVC_CONTROL_STOP || control == SYS_SVC_CONTROL_SHUTDOWN) {
    int accept_bit = control == SYS_SVC_CONTROL_STOP ? 1 : 4;
    if (!(now.controls_accepted & accept_bit))
      return fail(SYS_SVC_ERR_CANNOT_ACCEPT_CONTROL, ERR_EXEC_PROCESS, rec.name);
    sig = SIGTERM;
  } else if (control == SYS_SVC_CONTROL_INTERROGATE) {
    sig = SIGHUP;
  } else {
    return fail(SYS_SVC_ERR_INVALID_CONTROL, ERR_EXEC_PROCESS, rec.name);
  }
  if (kill(pid_t(now.pid), sig) != 0) return fail(errno, ERR_EXEC_PROCESS, rec.name);
  // The handler answers by a status report; give it a moment.
  int64_t until = Sys_x_NowMs() + (sig == SIGTERM ? 2000 : 200);
  for (;;) {
    Sys_x_SleepMs(50);
    Record after;
    if (read_record(record_path(service->dir, service->name), &after) == 0) now = visible_status(after);
    if (sig != SIGTERM || now.current_state != SYS_SVC_RUNNING || Sys_x_NowMs() >= until) break;
  }
  if (status) *status = now;
  return 0;
}

int delete_service(SysSvc *service) {
  if (!service) return fail(SYS_SVC_ERR_INVALID_PARAMETER, ERR_FILE_REMOVE, "");
  DirLock lock(service->dir);
  if (lock.error()) return fail(lock.error(), ERR_FILE_REMOVE, service->dir);
  std::string path = record_path(service->dir, service->name);
  if (unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return fail(SYS_SVC_ERR_DOES_NOT_EXIST, ERR_FILE_REMOVE, service->name);
    return fail(errno, ERR_FILE_REMOVE, path);
  }
  fsync_dir(service->dir);
  return 0;
}

// ---- The dispatcher ----

struct Dispatch {
  std::string name;
  std::atomic<SysSvcHandler> handler{nullptr};
  std::atomic<bool> done{false};
  std::mutex mu;  // guards status and record writes of this process
  SysSvcStatus status{};
};

std::atomic<Dispatch *> g_dispatch{nullptr};

void signal_loop(Dispatch *d, sigset_t set) {
  while (!d->done.load()) {
    // Signals stay pending until a handler is there to take them.
    SysSvcHandler handler = d->handler.load();
    if (!handler) {
      Sys_x_SleepMs(50);
      continue;
    }
    timespec wait{0, 200 * 1000000L};
    int sig = sigtimedwait(&set, nullptr, &wait);
    if (sig == SIGTERM || sig == SIGINT)
      handler(SYS_SVC_CONTROL_STOP);
    else if (sig == SIGHUP)
      handler(SYS_SVC_CONTROL_INTERROGATE);
  }
}

int run_dispatcher(const SysSvcTableEntry *entry, int argc, char **argv) {
  if (!entry || !entry->name || !entry->main)
    return fail(SYS_SVC_ERR_INVALID_PARAMETER, ERR_EXEC_PROCESS, "dispatcher");
  Dispatch d;
  d.name = entry->name;
  Dispatch *expected = nullptr;
  if (!g_dispatch.compare_exchange_strong(expected, &d))
    return fail(SYS_SVC_ERR_ALREADY_RUNNING, ERR_EXEC_PROCESS, "dispatcher");
  // Blocked here, before the service starts any thread, so that every
  // thread inherits the mask and only the signal thread takes them.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  if (int e = pthread_sigmask(SIG_BLOCK, &set, &old)) {
    g_dispatch = nullptr;
    return fail(e, ERR_EXEC_PROCESS, "dispatcher");
  }
  std::thread signals(signal_loop, &d, set);
  entry->main(argc, argv);
  d.done = true;
  signals.join();
  // Signals that came after the end are dropped, not left to kill us.
  timespec zero{0, 0};
  while (sigtimedwait(&set, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  g_dispatch = nullptr;
  return 0;
}

SysSvcStatusHandle *register_handler(const char *name, SysSvcHandler handler) {
  Dispatch *d = g_dispatch.load();
  if (!d || !name || d->name != name || !handler) {
    fail(SYS_SVC_ERR_NO_CONTROLLER, ERR_EXEC_PROCESS, name ? name : "");
    return nullptr;
  }
  d->handler = handler;
  return reinterpret_cast<SysSvcStatusHandle *>(d);
}

int set_status(SysSvcStatusHandle *handle, const SysSvcStatus *status) {
  auto *d = reinterpret_cast<Dispatch *>(handle);
  if (!d || d != g_dispatch.load() || !status || status->current_state < SYS_SVC_STOPPED ||
      status->current_state > SYS_SVC_RUNNING)
    return fail(SYS_SVC_ERR_INVALID_PARAMETER, ERR_FILE_WRITE, "status");
  std::lock_guard<std::mutex> guard(d->mu);
  d->status = *status;
  const char *dir_text = Sys_x_SvcDirectory();
  std::string dir = dir_text;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) return 0;  // no registry: status in memory
  DirLock lock(dir);
  if (lock.error()) return fail(lock.error(), ERR_FILE_WRITE, dir);
  Record rec;
  int e = read_record(record_path(dir, d->name), &rec);
  if (e == ENOENT) return 0;  // not installed: status in memory
  if (e) return fail(e > 0 ? e : SYS_SVC_ERR_INVALID_RECORD, ERR_FILE_STRUCTURE, d->name);
  int64_t self = getpid();
  // Another live instance owns the record: leave its status alone.
  if (rec.status.pid != 0 && rec.status.pid != self && process_alive(rec.status.pid, rec.pid_start))
    return 0;
  rec.status = *status;
  rec.status.service_type = rec.service_type;
  if (status->current_state == SYS_SVC_STOPPED) {
    rec.status.pid = 0;
    rec.pid_start = 0;
  } else {
    rec.status.pid = self;
    rec.pid_start = process_start(self);
  }
  if ((e = write_record(dir, rec, false))) return fail(e, ERR_FILE_WRITE, record_path(dir, d->name));
  return 0;
}

const SysSvcOps g_ops = {open_manager,  close_manager,   create_service, open_service,
                         close_service, start_service,   control_service, query_status,
                         query_config,  delete_service,  run_dispatcher, register_handler,
                         set_status};

}  // namespace

const SysSvcOps *Sys_x_SvcOps() { return &g_ops; }

const char *Sys_x_SvcDirectory() {
  const char *dir = getenv("CORVANE_SERVICE_DIR");
  return dir && *dir ? dir : kDefaultDir;
}

int Sys_x_SvcProgramPath(char *buffer, int size) {
  if (!buffer || size <= 0) return fail(SYS_SVC_ERR_INVALID_PARAMETER, ERR_FILE_OPEN, "");
  ssize_t n = readlink("/proc/self/exe", buffer, size_t(size));
  if (n < 0) return fail(errno, ERR_FILE_OPEN, "/proc/self/exe");
  if (n >= size) return fail(ENAMETOOLONG, ERR_FILE_OPEN, "/proc/self/exe");
  buffer[n] = '\0';
  return 0;
}

int Sys_x_SvcLastError() { return t_last_error; }

void Sys_x_SvcSetLastError(int number) { t_last_error = number; }

const char *Sys_x_SvcErrorMessage(int number, char *buffer, int size) {
  static const struct {
    int number;
    const char *text;
  } kTexts[] = {
      {SYS_SVC_ERR_INVALID_PARAMETER, "The parameter is incorrect."},
      {SYS_SVC_ERR_INVALID_CONTROL, "The requested control is not valid for this service."},
      {SYS_SVC_ERR_ALREADY_RUNNING, "An instance of the service is already running."},
      {SYS_SVC_ERR_DOES_NOT_EXIST, "The specified service does not exist as an installed service."},
      {SYS_SVC_ERR_CANNOT_ACCEPT_CONTROL, "The service cannot accept control messages at this time."},
      {SYS_SVC_ERR_NOT_ACTIVE, "The service has not been started."},
      {SYS_SVC_ERR_NO_CONTROLLER, "The service process could not connect to the service controller."},
      {SYS_SVC_ERR_EXISTS, "The specified service already exists."},
      {SYS_SVC_ERR_INVALID_RECORD, "The service record is damaged."},
  };
  if (!buffer || size <= 0) return "";
  buffer[0] = '\0';
  for (const auto &t : kTexts) {
    if (t.number == number) {
      snprintf(buffer, size_t(size), "%s", t.text);
      return buffer;
    }
  }
  if (number > 0 && number < 1000) {
    char tmp[256];
    snprintf(buffer, size_t(size), "%s", strerror_r(number, tmp, sizeof tmp));
  }
  return buffer;
}
