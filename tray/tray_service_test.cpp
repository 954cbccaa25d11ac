/*
 * Runs the panel's service calls against a registry held in memory, so no real service is touched.
 * The fixture points the operations table at fake functions, which read and change the states of
 * the current test's registry through a global pointer. A test sets states and failure switches,
 * makes the calls, then checks their results and the last operation tried. Opens and closes are
 * counted together, and the teardown expects the count back at zero, also after the failing paths.
 */
#include "tray/tray_service.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "foundation/sys/sys_x_svc.h"
#include "tray/tray_panel.h"

// A registry in memory: the services by name with their states, and
// switches that make an operation fail.
struct SysSvcManager {};
// The handle carries the service's name, by which the fake operations find its state in the map.
struct SysSvc {
  std::string name;
};

namespace {

struct FakeRegistry {
  std::map<std::string, int> states;
  bool manager_fails = false;
  bool query_fails = false;
  bool start_fails = false;
  bool stop_fails = false;
  int opened = 0;  // handles open right now
  std::string last_call;
};
// The operations are plain functions without a context argument, so they reach the test's registry
// through this pointer; it is set only between SetUp and TearDown.
FakeRegistry *g_reg = nullptr;
SysSvcManager g_manager;

SysSvcManager *open_manager() {
  // Fails before the count goes up: a null handle is never closed, so counting it would upset the
  // balance.
  if (g_reg->manager_fails) return nullptr;
  ++g_reg->opened;
  return &g_manager;
}
void close_manager(SysSvcManager *) { --g_reg->opened; }
SysSvc *open_service(SysSvcManager *, const char *name) {
  // Looks with count, since indexing the map would add the unknown service and make it openable.
  if (!g_reg->states.count(name)) return nullptr;
  ++g_reg->opened;
  return new SysSvc{name};
}
void close_service(SysSvc *s) {
  --g_reg->opened;
  delete s;
}
int start_service(SysSvc *s, int, const char *const *) {
  // Recorded before the failure switch is checked, so a refused attempt shows up too.
  g_reg->last_call = "start " + s->name;
  if (g_reg->start_fails) return -1;
  // Left pending rather than running, so a query after a start shows how the panel counts a
  // service still starting.
  g_reg->states[s->name] = SYS_SVC_START_PENDING;
  return 0;
}
int control_service(SysSvc *s, int control, SysSvcStatus *status) {
  g_reg->last_call = "control " + std::to_string(control) + " " + s->name;
  if (g_reg->stop_fails) return -1;
  g_reg->states[s->name] = SYS_SVC_STOPPED;
  status->current_state = SYS_SVC_STOPPED;
  return 0;
}
int query_status(SysSvc *s, SysSvcStatus *status) {
  if (g_reg->query_fails) return -1;
  status->current_state = g_reg->states[s->name];
  return 0;
}

const SysSvcOps kFakeOps = {.open_manager = open_manager,
                            .close_manager = close_manager,
                            .open_service = open_service,
                            .close_service = close_service,
                            .start_service = start_service,
                            .control_service = control_service,
                            .query_status = query_status};

class TrayService : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reg = &reg_;
    tray_service_set_ops(&kFakeOps);
  }
  void TearDown() override {
    EXPECT_EQ(reg_.opened, 0) << "every handle is closed";
    // The platform's table comes back before the pointer is cleared; the fake functions would
    // dereference null otherwise.
    tray_service_set_ops(nullptr);
    g_reg = nullptr;
  }
  FakeRegistry reg_;
};

TEST_F(TrayService, StatesAsThePanelCountsThem) {
  // A name missing here would count as running, so the two false flags below also show that the
  // panel asks for these names.
  reg_.states = {{"Corvane", SYS_SVC_RUNNING},
                 {"Corvane_Web(Tomcat6)", SYS_SVC_STOP_PENDING},
                 {"SA_Server", SYS_SVC_STOPPED}};
  TrayStates s = tray_service_query_all();
  EXPECT_TRUE(s.mail);
  EXPECT_FALSE(s.webmail);
  EXPECT_FALSE(s.antispam);
  // An unknown service, a failed query and an unopenable registry all count
  // as running.
  EXPECT_EQ(tray_service_query_state("Unknown"), TRAY_STATE_RUNNING);
  // SA_Server is registered as stopped, so a running answer can only come from the failure
  // switched on.
  reg_.query_fails = true;
  EXPECT_EQ(tray_service_query_state("SA_Server"), TRAY_STATE_RUNNING);
  reg_.query_fails = false;
  reg_.manager_fails = true;
  EXPECT_EQ(tray_service_query_state("SA_Server"), TRAY_STATE_RUNNING);
}

TEST_F(TrayService, StartAndStopReportTheirOutcome) {
  reg_.states = {{"Corvane", SYS_SVC_RUNNING}};
  EXPECT_TRUE(tray_service_stop("Corvane"));
  // Pins the number of the stop control as well as the name.
  EXPECT_EQ(reg_.last_call, "control 1 Corvane");
  EXPECT_EQ(tray_service_query_state("Corvane"), TRAY_STATE_STOPPED);
  EXPECT_TRUE(tray_service_start("Corvane"));
  EXPECT_EQ(reg_.last_call, "start Corvane");
  EXPECT_EQ(tray_service_query_state("Corvane"), TRAY_STATE_RUNNING);

  reg_.stop_fails = reg_.start_fails = true;
  EXPECT_FALSE(tray_service_stop("Corvane"));
  EXPECT_FALSE(tray_service_start("Corvane"));
  reg_.stop_fails = reg_.start_fails = false;
  // A service that is not registered cannot be started or stopped, and no
  // operation is tried on a handle that did not open.
  reg_.last_call.clear();
  EXPECT_FALSE(tray_service_start("Corvane_Web(Tomcat6)"));
  EXPECT_FALSE(tray_service_stop("Corvane_Web(Tomcat6)"));
  EXPECT_EQ(reg_.last_call, "");
  reg_.manager_fails = true;
  EXPECT_FALSE(tray_service_start("Corvane"));
}

}  // namespace
