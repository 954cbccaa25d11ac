// Reply lines and greeting texts of the line servers.
#include "admin/line_server/line_reply.h"

#include <cstdarg>
#include <ctime>

#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/unique_id.h"
#include "foundation/text/date.h"

namespace {

// Both protocols announce the same product text.
inline constexpr const char *kProduct = "Corvane 4.3.0";

int written(int rc) { return rc < 0 ? rc : 0; }

}  // namespace

int line_reply(Channel *channel, int t, int code, const char *text) {
  return written(chan_printf_line(channel, t, "%d %s", code, text ? text : "OK"));
}

int line_reply_status(Channel *channel, int t, int code, int error) {
  return line_reply(channel, t, code, error == 0 ? nullptr : err_text(error));
}

int line_reply_format(Channel *channel, int t, const char *format, ...) {
  char text[4096];
  va_list args;
  va_start(args, format);
  Sys_x_Vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return written(chan_write_line(channel, text, t));
}

char *line_session_stamp(SysSocket socket, char *buffer) {
  SysSockAddr local{};
  char address[SYS_ADDR_TEXT_SIZE] = "0.0.0.0";
  if (Sys_x_GetLocalAddr(socket, &local) == 0) Sys_x_SockAddrToText(&local, address);
  // The connection's own number stands in for the thread number: unique
  // within the process and free of the OS's thread identifiers.
  Sys_x_Snprintf(buffer, LINE_STAMP_SIZE, "<%llu.%llu@%s>", (unsigned long long)time(nullptr),
                 (unsigned long long)unique_counter_next(), address);
  return buffer;
}

char *line_greeting_text(SysSocket socket, char *buffer, size_t size) {
  char stamp[LINE_STAMP_SIZE];
  line_session_stamp(socket, stamp);
  Sys_x_Snprintf(buffer, size, "%s %s; ", stamp, kProduct);
  date_format_local(buffer, size, 0);
  return buffer;
}
