/*
 * Exercises the step runner with fake hooks that write what happened to one shared trace. A test
 * installs its hooks, clears the trace, runs steps singly or through run_start, and then compares
 * return code, end kind and trace with what it expects. The hooks are templates on the step
 * number, because a plain function pointer has no other way to know which step it serves.
 */
#include "core/server_steps.h"

#include "foundation/sys/err.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Start and stop hooks append here in call order. A test must clear it before a run, or entries of
// an earlier run would join the comparison.
std::vector<std::string> g_trace;

template <ServerStep S>
int start_ok() {
  g_trace.push_back("start " + std::to_string(S));
  return 0;
}

// Records the start before failing, so the trace can tell a step that was tried from one that was
// not reached. The code is both set as the last error and returned.
template <ServerStep S>
int start_fail() {
  g_trace.push_back("start " + std::to_string(S));
  err_set(ERR_FILE_OPEN, "test");
  return ERR_FILE_OPEN;
}

template <ServerStep S>
void stop() {
  g_trace.push_back("stop " + std::to_string(S));
}

template <ServerStep S>
ServerStepHook ok() {
  return {S, start_ok<S>, stop<S>};
}

template <ServerStep S>
ServerStepHook failing() {
  return {S, start_fail<S>, stop<S>};
}

// Must build the same text as stop<S>, since expected lists made here are compared with the trace
// as strings.
std::string stop_of(ServerStep s) { return "stop " + std::to_string(s); }

// Runs the start steps in order until one ends the start; returns the code.
int run_start(ServerStepEnd *end) {
  // Steps without a hook are visited too; they yield 0 and leave the end kind at NONE. The loop
  // decides by *end and not by rc, so it relies on server_step_run writing *end.
  for (int s = SERVER_STEP_DNS_CLEANER; s < SERVER_STEP_COUNT; ++s) {
    int rc = server_step_run(ServerStep(s), end);
    if (*end != SERVER_END_NONE) return rc;
  }
  return 0;
}

// Drops the start entries: a trace of "start 3", "stop 3" gives just "stop 3". The test at
// position 0 matches a prefix, not text further in.
std::vector<std::string> stops_in_trace() {
  std::vector<std::string> out;
  for (const auto &t : g_trace)
    if (t.rfind("stop ", 0) == 0) out.push_back(t);
  return out;
}

// The step table is process-wide: each test leaves it empty, so that a later
// test of the service host in the same process does not run these steps.
class ServerSteps : public ::testing::Test {
 protected:
  void TearDown() override { server_steps_install(nullptr, 0); }
};

// One failing start: the hooks to install, the code and end kind run_start must give, and the
// stops that must follow.
struct FailCase {
  const char *name;
  std::vector<ServerStepHook> hooks;
  int code;
  ServerStepEnd end;
  std::vector<std::string> stops;  // in order
};

TEST_F(ServerSteps, FailedModuleStopsOnlyStartedStepsListenersFirst) {
  const FailCase cases[] = {
      {"queue fails: nothing stopped",
       {failing<SERVER_STEP_QUEUE>(), ok<SERVER_STEP_POP3>()},
       ERR_FILE_OPEN, SERVER_END_COMMON, {}},
      {"IMAP4 fails: POP3 before the queue; SENDMAIL never started",
       {ok<SERVER_STEP_QUEUE>(), ok<SERVER_STEP_POP3>(), ok<SERVER_STEP_SMTP>(),
        failing<SERVER_STEP_IMAP4>(), ok<SERVER_STEP_SENDMAIL>()},
       ERR_FILE_OPEN, SERVER_END_COMMON,
       {stop_of(SERVER_STEP_POP3), stop_of(SERVER_STEP_QUEUE)}},
      {"POP3 agent fails: every listener, then the queue",
       {ok<SERVER_STEP_QUEUE>(), ok<SERVER_STEP_POP3>(), ok<SERVER_STEP_SMTP>(),
        ok<SERVER_STEP_IMAP4>(), ok<SERVER_STEP_LOCALMAIL>(), failing<SERVER_STEP_POP3AGENT>()},
       ERR_FILE_OPEN, SERVER_END_COMMON,
       {stop_of(SERVER_STEP_SMTP), stop_of(SERVER_STEP_IMAP4), stop_of(SERVER_STEP_POP3),
        stop_of(SERVER_STEP_QUEUE)}},
      {"CTRL fails: only its own stop, which never started",
       {ok<SERVER_STEP_QUEUE>(), ok<SERVER_STEP_SENDMAIL>(), failing<SERVER_STEP_CTRL>()},
       ERR_FILE_OPEN, SERVER_END_COMMON, {}},
      {"CAFC fails: -220 at once",
       {failing<SERVER_STEP_CAFC>(), ok<SERVER_STEP_QUEUE>()},
       ERR_ACCESS_FREQ_INIT, SERVER_END_RETURN, {}},
      {"unchecked steps go on",
       {failing<SERVER_STEP_XMPP>(), failing<SERVER_STEP_TCPSERVER>(), ok<SERVER_STEP_SMTP>()},
       0, SERVER_END_NONE, {}},
  };
  // The cases share the process-wide step table, so installing a case's hooks also has to put the
  // previous case's steps out of use.
  for (const FailCase &c : cases) {
    g_trace.clear();
    server_steps_install(c.hooks.data(), int(c.hooks.size()));
    ServerStepEnd end = SERVER_END_NONE;
    EXPECT_EQ(run_start(&end), c.code) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
    EXPECT_EQ(stops_in_trace(), c.stops) << c.name;
  }
}

TEST_F(ServerSteps, StopRunsOnceAndOnlyAfterASuccessfulStart) {
  ServerStepHook hooks[] = {ok<SERVER_STEP_SMTP>(), failing<SERVER_STEP_XMPP>()};
  server_steps_install(hooks, 2);
  g_trace.clear();
  ServerStepEnd end;
  EXPECT_EQ(server_step_run(SERVER_STEP_SMTP, &end), 0);
  EXPECT_EQ(server_step_run(SERVER_STEP_XMPP, &end), 0);  // unchecked failure
  EXPECT_EQ(server_step_run(SERVER_STEP_POP3, &end), 0);  // absent: skipped
  // The second stop of SMTP must do nothing. XMPP was started but failed, and POP3 has no hook, so
  // neither may add a stop; the trace ends with three entries.
  server_step_stop(SERVER_STEP_SMTP);
  server_step_stop(SERVER_STEP_SMTP);
  server_step_stop(SERVER_STEP_XMPP);
  server_step_stop(SERVER_STEP_POP3);
  EXPECT_EQ(g_trace, (std::vector<std::string>{"start " + std::to_string(SERVER_STEP_SMTP),
                                               "start " + std::to_string(SERVER_STEP_XMPP),
                                               stop_of(SERVER_STEP_SMTP)}));
  EXPECT_FALSE(server_step_present(SERVER_STEP_POP3));
}

// A non-zero result from the port check means the port is in use; run_start then gives -1, not
// this 1.
int port_taken() { return 1; }

TEST_F(ServerSteps, TakenPortEndsWithMinusOneWithoutStops) {
  ServerStepHook hooks[] = {ok<SERVER_STEP_QUEUE>(), {SERVER_STEP_PORT_CHECK, port_taken, nullptr},
                            ok<SERVER_STEP_POP3>()};
  server_steps_install(hooks, 3);
  g_trace.clear();
  ServerStepEnd end;
  EXPECT_EQ(run_start(&end), -1);
  EXPECT_EQ(end, SERVER_END_RETURN);
  // The queue started before stays; POP3 never starts.
  EXPECT_EQ(g_trace, std::vector<std::string>{"start " + std::to_string(SERVER_STEP_QUEUE)});
}

}  // namespace
