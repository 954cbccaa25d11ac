// The start-up steps: one table row per step with its log line and its
// failure rule, the functions the program installed, and which steps
// started.
//
// Failure rules of the module starts: a failed start logs one line on its
// module's channel with the message of the thread's last error and stops
// the steps named in its row, in order, before the common end. Listeners
// always stop before the delivery threads and the queue, so no listener
// hands a message to a queue that is gone.
#include "core/server_steps.h"

#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"

#include <atomic>

namespace {

enum class Fail {
  ignore,       // result not checked
  give_back,    // return the code (set-up loaders that must succeed)
  pause_give,   // pause 5 s, return the code
  at_once,      // return the row's fixed code without the common end
  port_taken,   // 1 means a port is taken: pause 5 s, return -1
  module,       // log the row's failure line, stop the rollback steps, common end
};

constexpr int kMaxRollback = 5;

struct StepRow {
  ServerStep step;
  int log_code;          // 0: no log line
  const char *log_text;  // on the system channel, level LOG_MESSAGE
  Fail fail;
  int fail_module, fail_level, fail_code;  // failure line of Fail::module
  const char *fail_format;                 // "%s": the last error's message
  int fixed_code;                          // code of Fail::at_once
  ServerStep rollback[kMaxRollback];
  int rollback_count;
};

constexpr StepRow kRows[SERVER_STEP_COUNT] = {
    {SERVER_STEP_MAIL_STORE, 0, nullptr, Fail::give_back},
    {SERVER_STEP_DOMAINS, 972, "Starting to load domain info", Fail::ignore},
    {SERVER_STEP_DOMAIN_LISTS, 97200, "Starting to load domains blacklist and whitelist",
     Fail::ignore},
    {SERVER_STEP_VIRTUAL_DOMAINS, 9721, "Starting to load virtual domains info", Fail::ignore},
    {SERVER_STEP_ALIASES, 9720, "Starting to load alias info", Fail::ignore},
    {SERVER_STEP_ADDRESS_BOOK, 9731, "Starting to load public address book", Fail::ignore},
    {SERVER_STEP_ORGANIZATION, 9720, "Starting to load organization info", Fail::ignore},
    {SERVER_STEP_ACCOUNT_CACHE, 0, nullptr, Fail::ignore},
    {SERVER_STEP_DNS_CACHE, 9702, "start  to load dns cache", Fail::pause_give},
    {SERVER_STEP_LOCAL_IP, 0, nullptr, Fail::ignore},
    {SERVER_STEP_ANTISPAM, 979, "start to init the antispam engine", Fail::ignore},
    {SERVER_STEP_GREYLIST, 9791, "start to load greylist engine", Fail::ignore},
    {SERVER_STEP_CONTENT_RBL, 97901, "start to load the contentrbl", Fail::ignore},
    {SERVER_STEP_INTENT, 9790, "start to load the intent analysis engine", Fail::ignore},
    {SERVER_STEP_MONITOR_DUPS, 0, nullptr, Fail::ignore},
    {SERVER_STEP_SSL, 973, "Starting to load ssl configure", Fail::ignore},
    {SERVER_STEP_CUSTOM_MESSAGES, 974, "Starting to load customermessage", Fail::ignore},
    {SERVER_STEP_BLACKLIST, 975, "Starting to load blacklist", Fail::ignore},
    {SERVER_STEP_WHITELIST, 976, "Starting to load whitelist", Fail::ignore},
    {SERVER_STEP_SPAM_IP_LIST, 977, "Starting to load spamiplist", Fail::ignore},
    {SERVER_STEP_NETCTRL_SMTP, 9820, "Starting to initialize SMTP NetworkControl", Fail::ignore},
    {SERVER_STEP_NETCTRL_POP3, 9821, "Starting to initialize POP3 NetworkControl", Fail::ignore},
    {SERVER_STEP_NETCTRL_SENDMAIL, 9822, "Starting to initialize SendMail NetworkControl",
     Fail::ignore},
    {SERVER_STEP_NETCTRL_IMAP4, 9823, "Starting to initialize IMAP4 NetworkControl",
     Fail::ignore},
    {SERVER_STEP_VIRUS_DIRS, 0, nullptr, Fail::ignore},
    {SERVER_STEP_DISTRIBUTE_QUEUE, 0, nullptr, Fail::ignore},
    {SERVER_STEP_ARCHIVE, 0, nullptr, Fail::ignore},

    {SERVER_STEP_DNS_CLEANER, 9800, "Starting DNS Cache cleaning thread", Fail::ignore},
    {SERVER_STEP_REFRESH, 980, "Starting refresh thread", Fail::ignore},
    {SERVER_STEP_CAFC, 982, "Starting to initialize CAFC", Fail::at_once, 0, 0, 0, nullptr,
     ERR_ACCESS_FREQ_INIT},
    {SERVER_STEP_TCPSERVER, 999, "Starting tcpserver service", Fail::ignore},
    {SERVER_STEP_QUEUE, 989, "Starting Queue module", Fail::module, LOG_MOD_SMTP, LOG_ERROR, 980,
     "init queue error:%s"},
    {SERVER_STEP_PORT_CHECK, 971, "Starting to check port", Fail::port_taken},
    {SERVER_STEP_POP3, 984, "Starting POP3 module", Fail::module, LOG_MOD_POP3, LOG_ERROR, 909,
     "init pop3 error:%s", 0, {SERVER_STEP_SENDMAIL, SERVER_STEP_QUEUE}, 2},
    {SERVER_STEP_XMPP, 9860, "Starting XMPP module", Fail::ignore},
    {SERVER_STEP_SMTP, 985, "Starting SMTP module", Fail::module, LOG_MOD_SMTP, LOG_ERROR, 910,
     "init smtp error:%s", 0, {SERVER_STEP_POP3, SERVER_STEP_SENDMAIL, SERVER_STEP_QUEUE}, 3},
    {SERVER_STEP_IMAP4, 986, "Starting IMAP4 module", Fail::module, LOG_MOD_IMAP, LOG_ERROR, 920,
     "init IMAP4 error:%s", 0, {SERVER_STEP_POP3, SERVER_STEP_SENDMAIL, SERVER_STEP_QUEUE}, 3},
    {SERVER_STEP_LOCALMAIL, 987, "Starting Localmail module", Fail::module, LOG_MOD_SMTP,
     LOG_ERROR, 911, "init lmail error:%s", 0,
     {SERVER_STEP_SMTP, SERVER_STEP_POP3, SERVER_STEP_SENDMAIL, SERVER_STEP_QUEUE}, 4},
    {SERVER_STEP_POP3AGENT, 988, "Starting POP3Agent module", Fail::module, LOG_MOD_POP3AGENT,
     LOG_ERROR, 1005, "init POP3 Agent error:%s", 0,
     {SERVER_STEP_SMTP, SERVER_STEP_IMAP4, SERVER_STEP_POP3, SERVER_STEP_SENDMAIL,
      SERVER_STEP_QUEUE},
     5},
    {SERVER_STEP_ANTIVIRUS, 978, "Starting to init antivirus", Fail::ignore},
    {SERVER_STEP_PLUGIN, 998, "Starting plugin service", Fail::ignore},
    {SERVER_STEP_SENDMAIL, 983, "Starting Sendmail module", Fail::module, LOG_MOD_SMTP, LOG_ERROR,
     980, "init sendmail error:%s"},
    {SERVER_STEP_DISTRIBUTE_SERVER, 9800, "Starting Distribute Server module", Fail::module,
     LOG_MOD_SMTP, LOG_ERROR, 980, "init Distribute Server error:%s"},
    {SERVER_STEP_DISTRIBUTE_CLIENT, 9801, "Starting Distribute Client module", Fail::module,
     LOG_MOD_SMTP, LOG_ERROR, 980, "init Distribute Client error:%s"},
    {SERVER_STEP_CTRL, 983, "Starting CTRL module", Fail::module, LOG_MOD_SMTP, LOG_ERROR, 9801,
     "%s", 0, {SERVER_STEP_CTRL}, 1},
    {SERVER_STEP_UPDATE, 981, "Starting Spam/VirusDB auto-update thread", Fail::ignore},
};

constexpr bool rows_in_order() {
  for (int i = 0; i < SERVER_STEP_COUNT; ++i)
    if (kRows[i].step != i) return false;
  return true;
}
static_assert(rows_in_order(), "one row per step, in enum order");

struct Installed {
  int (*start)() = nullptr;
  void (*stop)() = nullptr;
};

Installed g_hooks[SERVER_STEP_COUNT];
std::atomic<bool> g_started[SERVER_STEP_COUNT];

bool valid(ServerStep step) { return step >= 0 && step < SERVER_STEP_COUNT; }

}  // namespace

void server_steps_install(const ServerStepHook *hooks, int count) {
  for (auto &h : g_hooks) h = Installed{};
  server_steps_reset();
  for (int i = 0; hooks && i < count; ++i) {
    if (valid(hooks[i].step)) g_hooks[hooks[i].step] = Installed{hooks[i].start, hooks[i].stop};
  }
}

bool server_step_present(ServerStep step) { return valid(step) && g_hooks[step].start; }

void server_steps_reset() {
  for (auto &s : g_started) s = false;
}

void server_step_stop(ServerStep step) {
  if (!valid(step)) return;
  if (g_started[step].exchange(false) && g_hooks[step].stop) g_hooks[step].stop();
}

int server_step_run(ServerStep step, ServerStepEnd *end) {
  ServerStepEnd ignored;
  if (!end) end = &ignored;
  *end = SERVER_END_NONE;
  if (!server_step_present(step)) return 0;
  const StepRow &row = kRows[step];
  if (row.log_text) log_module(LOG_MOD_SYSTEM, 0, LOG_MESSAGE, row.log_code, "%s", row.log_text);
  int rc = g_hooks[step].start();
  if (row.fail == Fail::port_taken) {
    if (rc != 1) return 0;
    g_started[step] = true;
    Sys_x_Sleep(5);
    *end = SERVER_END_RETURN;
    return -1;
  }
  if (rc >= 0) {
    g_started[step] = true;
    return 0;
  }
  switch (row.fail) {
    case Fail::ignore:
      return 0;
    case Fail::give_back:
      *end = SERVER_END_RETURN;
      return rc;
    case Fail::pause_give:
      Sys_x_Sleep(5);
      *end = SERVER_END_RETURN;
      return rc;
    case Fail::at_once:
      *end = SERVER_END_RETURN;
      return row.fixed_code;
    case Fail::module:
      log_module(row.fail_module, 0, row.fail_level, row.fail_code, row.fail_format,
                 err_text(err_get()));
      for (int i = 0; i < row.rollback_count; ++i) server_step_stop(row.rollback[i]);
      *end = SERVER_END_COMMON;
      return rc;
    case Fail::port_taken:
      break;
  }
  return rc;
}
