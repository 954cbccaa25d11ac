// The login line and the command loop of the line servers.
#include "admin/line_server/line_session.h"

#include <cstring>

#include "admin/line_server/line_reply.h"
#include "admin/line_server/line_server.h"
#include "core/server.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

namespace {

inline constexpr int kLoginLineSize = 256;     // 255 bytes of login line
inline constexpr int kCommandLineSize = 4096;  // 4095 bytes of command line

int refuse(Channel *channel, int t, const char *peer, const LineLoginSpec &spec, int code,
           const char *why) {
  log_module(spec.module, 0, LOG_MESSAGE, 20012, "%s login from [%s] refused: %s", spec.label,
             peer, why);
  (void)line_reply_status(channel, t, code, spec.error);
  return err_fail(spec.error);
}

}  // namespace

int line_session_login(Channel *channel, int t, const char *peer, const LineLoginSpec &spec) {
  char line[kLoginLineSize];
  if (!chan_read_line(channel, line, sizeof line, t, nullptr, nullptr, 0))
    return err_get() < 0 ? err_get() : err_fail(spec.error);
  // Never logged: the line holds the password.
  if (str_check_no_controls(line) != 0) {
    explicit_bzero(line, sizeof line);
    return err_fail(ERR_BAD_CHARACTERS, peer);
  }
  LineFields fields(line);
  explicit_bzero(line, sizeof line);
  if (!fields.array) {
    (void)line_reply_status(channel, t, spec.code_memory, ERR_MEMORY);
    return err_fail(ERR_MEMORY);
  }
  if (fields.count() != 2)
    return refuse(channel, t, peer, spec, spec.code_fields, "not two fields");
  bool ok = line_server_check_login(fields.array[0], fields.array[1], spec.want_user,
                                    spec.want_password);
  explicit_bzero(fields.array[1], strlen(fields.array[1]));
  if (!ok) return refuse(channel, t, peer, spec, spec.code_refused, "bad user or password");
  log_module(spec.module, 0, LOG_MESSAGE, 20012, "%s login from [%s] accepted", spec.label, peer);
  return line_reply_status(channel, t, spec.code_ok, 0);
}

const char *line_session_loop(const LineSessionLoop &loop) {
  char line[kCommandLineSize];
  for (;;) {
    if (server_shutdown_marker(false)) return "shutdown marker";
    if (!chan_read_line(loop.channel, line, sizeof line, loop.t, nullptr, nullptr, 0))
      return err_get() == ERR_END_OF_STREAM ? "closed by the client" : "read failed or timed out";
    if (str_check_no_controls(line) != 0) return "control character in a command";
    if (loop.server && line_server_stopping(loop.server)) return "server stopping";
    if (loop.dispatch(loop.context, line) == loop.end_code) return "ended by a command";
  }
}
