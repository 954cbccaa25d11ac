/*
 * Tests the service registry through its operations table, once as a controlling program and once
 * as the service itself. A fixture points the registry at a temporary directory before it opens
 * the manager, and tests then compare what the operations return with the record files on disk.
 * The service side runs a plain function under the dispatcher inside the test process. That
 * function shares file-level globals with its control handler: the handle must be registered
 * before the first report, and the stop flag ends the main loop.
 */
#include "foundation/sys/sys_x_svc.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const SysSvcOps *ops() { return Sys_x_SvcOps(); }

// A fresh service directory (one level below a new temporary directory, so
// that open_manager has to create it) in CORVANE_SERVICE_DIR.
class SvcDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/svc_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    dir_ = base_ + "/services";
    // The variable must be set before open_manager, or the manager would open the default
    // directory instead of the temporary one.
    setenv("CORVANE_SERVICE_DIR", dir_.c_str(), 1);
    manager_ = ops()->open_manager();
    ASSERT_NE(manager_, nullptr);
  }
  void TearDown() override {
    ops()->close_manager(manager_);
    unsetenv("CORVANE_SERVICE_DIR");
    std::string cmd = "rm -rf '" + base_ + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // The caller closes the returned handle. On a refused install the result is null and the reason
  // is in Sys_x_SvcLastError.
  SysSvc *install(const char *name, const char *binary = "/bin/sleep") {
    SysSvcConfig config{name, "Test Service(1.0)", binary, SYS_SVC_OWN_PROCESS,
                        SYS_SVC_DEMAND_START, SYS_SVC_ERROR_NORMAL, "Tcpip\0Other\0"};
    return ops()->create_service(manager_, &config);
  }
  std::string record_text(const std::string &name) {
    std::ifstream in(dir_ + "/" + name + ".service");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Writes the file directly, bypassing the registry, so a test can plant states that no operation
  // would record. The temporary stream is closed at the end of the statement, so the text is on
  // file before the next open.
  void write_record(const std::string &name, const std::string &text) {
    std::ofstream(dir_ + "/" + name + ".service") << text;
  }
  // Names in the service directory other than the lock file.
  int entries() {
    int n = 0;
    DIR *d = opendir(dir_.c_str());
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..") && strcmp(e->d_name, ".lock")) ++n;
    closedir(d);
    return n;
  }
  // A failed query marks the test as failed but lets it go on with a zeroed status, whose state 0
  // matches no SysSvcState value.
  SysSvcStatus status_of(SysSvc *svc) {
    SysSvcStatus st{};
    EXPECT_EQ(ops()->query_status(svc, &st), 0);
    return st;
  }

  std::string base_, dir_;
  SysSvcManager *manager_ = nullptr;
};

TEST_F(SvcDir, RecordLifeCycle) {
  SysSvc *svc = install("Corvane");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(entries(), 1);  // no temporary file left behind
  // The NUL-separated list given at installation is stored as one comma-separated line.
  EXPECT_NE(record_text("Corvane").find("dependencies=Tcpip,Other\n"), std::string::npos);

  // A second install of the name fails and leaves the record as it was.
  std::string before = record_text("Corvane");
  EXPECT_EQ(install("Corvane"), nullptr);
  EXPECT_EQ(Sys_x_SvcLastError(), SYS_SVC_ERR_EXISTS);
  EXPECT_EQ(record_text("Corvane"), before);

  SysSvc *again = ops()->open_service(manager_, "Corvane");
  ASSERT_NE(again, nullptr);
  SysSvcConfig config{};
  ASSERT_EQ(ops()->query_config(again, &config), 0);
  EXPECT_STREQ(config.display_name, "Test Service(1.0)");
  EXPECT_STREQ(config.binary_path, "/bin/sleep");
  EXPECT_EQ(config.start_type, SYS_SVC_DEMAND_START);
  EXPECT_STREQ(config.dependencies, "Tcpip");
  // "Tcpip" takes offsets 0 to 4 and its NUL offset 5, so "Other" starts at 6. Its NUL is at 11,
  // and the empty name that ends the list is at 12.
  EXPECT_STREQ(config.dependencies + 6, "Other");
  EXPECT_EQ(config.dependencies[12], '\0');
  SysSvcStatus st = status_of(again);
  EXPECT_EQ(st.current_state, SYS_SVC_STOPPED);
  EXPECT_EQ(st.service_type, SYS_SVC_OWN_PROCESS);
  EXPECT_EQ(st.pid, 0);

  // Control of a stopped service is refused.
  EXPECT_LT(ops()->control_service(again, SYS_SVC_CONTROL_STOP, &st), 0);
  EXPECT_EQ(Sys_x_SvcLastError(), SYS_SVC_ERR_NOT_ACTIVE);

  EXPECT_EQ(ops()->delete_service(again), 0);
  EXPECT_EQ(entries(), 0);
  // The record was deleted through the other handle. This one must notice that, so operations have
  // to look at the file and not rely on what was read when the handle was opened.
  EXPECT_LT(ops()->delete_service(svc), 0);
  EXPECT_EQ(Sys_x_SvcLastError(), SYS_SVC_ERR_DOES_NOT_EXIST);
  EXPECT_LT(ops()->query_status(svc, &st), 0);
  EXPECT_EQ(ops()->open_service(manager_, "Corvane"), nullptr);
  EXPECT_EQ(Sys_x_SvcLastError(), SYS_SVC_ERR_DOES_NOT_EXIST);
  ops()->close_service(again);
  ops()->close_service(svc);

  // Installable again after removal.
  svc = install("Corvane");
  EXPECT_NE(svc, nullptr);
  ops()->close_service(svc);
}

TEST_F(SvcDir, UnsafeNamesAndTextsAreRefused) {
  // The last name has 64 characters, which is SYS_SVC_NAME_MAX itself: the limit has to leave room
  // for the terminating NUL.
  const char *names[] = {"", ".hidden", "a/b", "../escape", "sp ace",
                         "0123456789012345678901234567890123456789012345678901234567890123"};
  for (const char *name : names) {
    EXPECT_EQ(install(name), nullptr) << name;
    EXPECT_EQ(ops()->open_service(manager_, name), nullptr) << name;
  }
  EXPECT_EQ(install("Rel", "relative/path"), nullptr);
  EXPECT_EQ(install("Nl", "/bin/x\nstate=4"), nullptr);  // cannot forge a status line
  EXPECT_EQ(entries(), 0);
  // "../escape" would resolve to one level above the service directory, where entries() does not
  // look, so that place is checked separately.
  EXPECT_EQ(access((base_ + "/escape.service").c_str(), F_OK), -1);
  // Names of registered services such as the web-mail one are accepted.
  SysSvc *web = install("Corvane_Web(Tomcat6)");
  EXPECT_NE(web, nullptr);
  ops()->close_service(web);
}

TEST_F(SvcDir, GoneOrReusedPidReadsStopped) {
  pid_t child = fork();
  if (child == 0) _exit(0);
  // Reaping the child matters: until then it stays a zombie whose pid still exists.
  waitpid(child, nullptr, 0);
  struct Case {
    long long pid;
    long long pid_start;
  } cases[] = {
      {child, 0},              // the process ended without reporting STOPPED
      {getpid(), 1},           // the pid now belongs to another process
      {999999999, 0},          // never existed
  };
  for (const Case &c : cases) {
    // The planted record claims state 4 (RUNNING) and accepts stop, so only the check of the
    // recorded process can turn it into STOPPED.
    write_record("Old", "name=Old\ndisplay_name=Old\nbinary_path=/bin/true\nstate=4\n"
                        "controls_accepted=5\ncheck_point=3\npid=" + std::to_string(c.pid) +
                        "\npid_start=" + std::to_string(c.pid_start) + "\n");
    SysSvc *svc = ops()->open_service(manager_, "Old");
    ASSERT_NE(svc, nullptr);
    SysSvcStatus st = status_of(svc);
    EXPECT_EQ(st.current_state, SYS_SVC_STOPPED) << c.pid;
    EXPECT_EQ(st.pid, 0);
    EXPECT_EQ(st.check_point, 0);
    // Nothing is signalled for a dead or foreign pid.
    EXPECT_LT(ops()->control_service(svc, SYS_SVC_CONTROL_STOP, &st), 0);
    EXPECT_EQ(Sys_x_SvcLastError(), SYS_SVC_ERR_NOT_ACTIVE);
    ops()->close_service(svc);
  }
}

TEST_F(SvcDir, StartRecordsPendingAndRefusesSecondStart) {
  SysSvc *svc = install("Sleeper");
  ASSERT_NE(svc, nullptr);
  // Passed after the program path, so the service runs as "/bin/sleep 30". It never reports a
  // status, which keeps the record at START_PENDING.
  const char *args[] = {"30"};
  ASSERT_EQ(ops()->start_service(svc, 1, args), 0);
  SysSvcStatus st = status_of(svc);
  EXPECT_EQ(st.current_state, SYS_SVC_START_PENDING);
  // Must stop the test on failure: kill with pid 0 would signal the test's own process group.
  ASSERT_GT(st.pid, 0);
  EXPECT_EQ(kill(pid_t(st.pid), 0), 0);

  EXPECT_LT(ops()->start_service(svc, 1, args), 0);
  EXPECT_EQ(Sys_x_SvcLastError(), SYS_SVC_ERR_ALREADY_RUNNING);
  // While start is pending no stop is accepted.
  SysSvcStatus after{};
  EXPECT_LT(ops()->control_service(svc, SYS_SVC_CONTROL_STOP, &after), 0);
  EXPECT_EQ(Sys_x_SvcLastError(), SYS_SVC_ERR_CANNOT_ACCEPT_CONTROL);

  kill(pid_t(st.pid), SIGKILL);
  // Nobody reports STOPPED for the killed process; the state changes once its pid is found gone.
  // Waits at most 100 times 20 ms, about 2 s.
  for (int i = 0; i < 100 && status_of(svc).current_state != SYS_SVC_STOPPED; ++i) Sys_x_SleepMs(20);
  EXPECT_EQ(status_of(svc).current_state, SYS_SVC_STOPPED);
  ops()->close_service(svc);

  SysSvc *missing = install("Missing", "/nonexistent/program");
  // Installation does not look for the program; its absence shows only at start, as the errno
  // value ENOENT.
  ASSERT_NE(missing, nullptr);
  EXPECT_LT(ops()->start_service(missing, 0, nullptr), 0);
  EXPECT_EQ(Sys_x_SvcLastError(), ENOENT);
  EXPECT_EQ(status_of(missing).current_state, SYS_SVC_STOPPED);
  ops()->close_service(missing);
}

// The service side: a main that reports like the server's service host.
std::atomic<int> g_controls{0};
std::atomic<bool> g_stop{false};
SysSvcStatusHandle *g_handle = nullptr;

// The pid is passed as 0, yet the record later shows the real one, so set_status fills it in. Only
// START_PENDING accepts no controls.
SysSvcStatus report(int state) {
  SysSvcStatus st{SYS_SVC_OWN_PROCESS, state,
                  state == SYS_SVC_START_PENDING ? 0 : SYS_SVC_ACCEPT_STOP_SHUTDOWN, 0, 0, 0, 0, 0};
  EXPECT_EQ(ops()->set_status(g_handle, &st), 0);
  return st;
}

void handler(int control) {
  ++g_controls;
  if (control == SYS_SVC_CONTROL_STOP) {
    // Reported before the flag is set: otherwise the main could report STOPPED first and have it
    // overwritten by STOP_PENDING.
    report(SYS_SVC_STOP_PENDING);
    g_stop = true;
  }
}

std::string g_seen_running;
// The service main is a plain function pointer and cannot capture the fixture, so the test hands
// over the directory here before it runs the dispatcher.
std::string *g_record_dir = nullptr;

void service_main(int, char **) {
  g_handle = ops()->register_handler("Corvane", handler);
  ASSERT_NE(g_handle, nullptr);
  report(SYS_SVC_START_PENDING);
  report(SYS_SVC_RUNNING);
  // The record is read while the service runs, because by the time the dispatcher returns it says
  // STOPPED.
  std::ifstream in(*g_record_dir + "/Corvane.service");
  std::stringstream ss;
  ss << in.rdbuf();
  g_seen_running = ss.str();
  kill(getpid(), SIGHUP);
  kill(getpid(), SIGTERM);
  // Gives up after about 2 s, so a lost stop shows as a failed check on g_stop and not as a hang.
  for (int i = 0; i < 200 && !g_stop; ++i) Sys_x_SleepMs(10);
  report(SYS_SVC_STOPPED);
}

TEST_F(SvcDir, DispatcherTurnsSignalsIntoControlsAndReports) {
  // The signals are sent to the whole process, so the dispatcher must run in
  // a process whose every thread blocks them, as the server's does (it
  // starts the dispatcher before any thread). Threads left by earlier tests
  // of this binary would not, so the check runs in a fresh copy of it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [this] {
    EXPECT_EQ(ops()->register_handler("Corvane", handler), nullptr);  // no dispatcher yet
    SysSvc *svc = install("Corvane");
    ASSERT_NE(svc, nullptr);
    g_record_dir = &dir_;
    SysSvcTableEntry entry{"Corvane", service_main};
    ASSERT_EQ(ops()->run_dispatcher(&entry, 0, nullptr), 0);
    EXPECT_TRUE(g_stop);
    // An exact count works because the body runs in a fresh process, where the counter starts at
    // zero.
    EXPECT_EQ(g_controls, 2);  // the interrogation and the stop
    EXPECT_NE(g_seen_running.find("state=4\n"), std::string::npos);
    EXPECT_NE(g_seen_running.find("pid=" + std::to_string(getpid()) + "\n"), std::string::npos);
    SysSvcStatus st = status_of(svc);
    EXPECT_EQ(st.current_state, SYS_SVC_STOPPED);
    EXPECT_EQ(st.pid, 0);
    ops()->close_service(svc);
  };
  // Failures recorded in the child do not reach the parent, so they are turned into exit code 1.
  EXPECT_EXIT(
      {
        run();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

void report_only_main(int, char **) {
  g_handle = ops()->register_handler("Sleeper", handler);
  ASSERT_NE(g_handle, nullptr);
  // The report returns 0 even where the record is left alone, in both uses below.
  report(SYS_SVC_RUNNING);
}

TEST_F(SvcDir, ReportDoesNotTakeOverAnotherLiveInstance) {
  SysSvc *svc = install("Sleeper");
  ASSERT_NE(svc, nullptr);
  const char *args[] = {"30"};
  ASSERT_EQ(ops()->start_service(svc, 1, args), 0);
  SysSvcStatus first = status_of(svc);
  SysSvcTableEntry entry{"Sleeper", report_only_main};
  // This process reports RUNNING under a name whose record belongs to the live sleep process, so
  // pid and START_PENDING must stay as they were.
  ASSERT_EQ(ops()->run_dispatcher(&entry, 0, nullptr), 0);
  SysSvcStatus now = status_of(svc);
  EXPECT_EQ(now.pid, first.pid);
  EXPECT_EQ(now.current_state, SYS_SVC_START_PENDING);
  kill(pid_t(first.pid), SIGKILL);
  ops()->close_service(svc);

  // Without a record the report stays in memory and succeeds.
  SysSvcTableEntry none{"Sleeper", report_only_main};
  SysSvc *gone = ops()->open_service(manager_, "Sleeper");
  ASSERT_EQ(ops()->delete_service(gone), 0);
  ops()->close_service(gone);
  ASSERT_EQ(ops()->run_dispatcher(&none, 0, nullptr), 0);
  // Reporting must not create a record for a service that is not installed.
  EXPECT_EQ(entries(), 0);
}

TEST(SvcErrorText, NumbersHaveTexts) {
  char buf[256];
  EXPECT_STREQ(Sys_x_SvcErrorMessage(SYS_SVC_ERR_EXISTS, buf, sizeof buf),
               "The specified service already exists.");
  EXPECT_STREQ(Sys_x_SvcErrorMessage(ENOENT, buf, sizeof buf), "No such file or directory");
  EXPECT_STREQ(Sys_x_SvcErrorMessage(0, buf, sizeof buf), "");
  char path[1024];
  ASSERT_EQ(Sys_x_SvcProgramPath(path, sizeof path), 0);
  EXPECT_EQ(path[0], '/');
  // Two bytes hold only "/" and the NUL, so the path cannot fit and must be refused, not cut
  // short.
  EXPECT_LT(Sys_x_SvcProgramPath(path, 2), 0);
}

}  // namespace
