// The CTRL module: its listener (the shared line server) and the operations
// table of the modules linked later.
#include "admin/ctrl/ctrl.h"

#include <cstdarg>
#include <mutex>

#include "admin/ctrl/ctrl_private.h"
#include "admin/line_server/line_server.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"

namespace {

CtrlOps g_ops{};
std::mutex g_module_mutex;
LineServer *g_ctrl_server = nullptr;

std::string allow_list() { return server_config()->ctrl.allow_ip; }

void run_connection(LineConnection *connection) {
  CtrlSession s;
  s.channel = connection->channel;
  s.server = connection->server;
  s.config = server_config();
  s.timeout = s.config->ctrl.std_timeout;
  s.peer = connection->peer;
  ctrl_session_run(s);
}

}  // namespace

void ctrl_set_ops(const CtrlOps *ops) { g_ops = ops ? *ops : CtrlOps{}; }

const CtrlOps &ctrl_ops() { return g_ops; }

void ctrl_log(int level, int code, const char *format, ...) {
  va_list args;
  va_start(args, format);
  log_vmodule(LOG_MOD_CTRL, 0, level, code, format, args);
  va_end(args);
}

int ctrl_module_start() {
  std::lock_guard<std::mutex> guard(g_module_mutex);
  if (g_ctrl_server) return 0;
  auto config = server_config();
  if (config->ctrl.username.empty() || config->ctrl.password.empty())
    ctrl_log(LOG_MESSAGE, 20009, "CTRL_USERNAME or CTRL_PASSWORD is not set: every login is refused");
  else if (config->ctrl.allow_ip.empty())
    ctrl_log(LOG_ERROR, 20009, "warning: CTRL_ALLOW_IP is not set, every address may try to log in");
  LineServerSpec spec{};
  spec.module = LOG_MOD_CTRL;
  spec.banner = CTRL_BANNER;
  spec.label = "CTRL";
  spec.thread = "CTRLClientThread";
  spec.port = config->ctrl.port;
  spec.backlog = config->ctrl.listen_size;
  spec.timeout = config->ctrl.std_timeout;
  spec.max_connections = config->ctrl.max_threads;
  spec.allow_list = allow_list;
  spec.session = run_connection;
  g_ctrl_server = line_server_start(&spec);
  // The listener logged why it could not start; the rest of the server runs on.
  if (!g_ctrl_server) {
    int rc = err_get();
    if (rc == ERR_BEGIN_THREAD || rc == ERR_MEMORY) return rc;
  }
  return 0;
}

void ctrl_module_stop() {
  std::lock_guard<std::mutex> guard(g_module_mutex);
  line_server_stop(g_ctrl_server);
  g_ctrl_server = nullptr;
}
