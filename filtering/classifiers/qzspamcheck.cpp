// The QZSpamCheck datagram query.
#include "filtering/classifiers/qzspamcheck.h"

#include "core/server_config.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int kCode = 1150;
// One byte less than the buffer, which leaves room for the terminating NUL.
constexpr int kAnswerMax = 1023;
// Atomic because it can be set while other threads query; a query reads it once and keeps that
// value for its rounds.
std::atomic<int> g_timeout{QZSPAMCHECK_TIMEOUT};

// The request as logged: each line feed written as "\n".
std::string shown(const char *request) {
  std::string out;
  for (const char *p = request; *p; p++) out += *p == '\n' ? std::string("\\n") : std::string(1, *p);
  return out;
}

// Passes three strings whatever the format uses; printf-style formatting ignores the surplus ones.
void fail(const char *format, const std::string &a, const std::string &b = "",
          const std::string &c = "") {
  log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, kCode, format, a.c_str(), b.c_str(), c.c_str());
}

// A datagram socket connected to the first address that takes it.
SysSocket connect_any(const std::string &addresses, int port, std::string *used) {
  size_t at = 0;
  while (at < addresses.size()) {
    size_t end = addresses.find(',', at);
    std::string ip = addresses.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? addresses.size() : end + 1;
    while (!ip.empty() && ip.front() == ' ') ip.erase(0, 1);
    SysSockAddr address{};
    if (ip.empty() || Sys_x_MakeSockAddrText(&address, ip.c_str(), port) != 0) continue;
    SysSocket s = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_DGRAM, 0);
    if (s == SYS_INVALID_SOCKET) continue;
    // Connecting a datagram socket sends nothing; it fixes the peer for the plain send and receive
    // calls. Success does not show that a server is listening.
    if (Sys_x_Connect(s, &address) == 0) {
      *used = ip;
      return s;
    }
    Sys_x_CloseSocket(s);
  }
  return SYS_INVALID_SOCKET;
}

}  // namespace

void qzspamcheck_set_timeout(int seconds) {
  g_timeout = seconds > 0 ? seconds : QZSPAMCHECK_TIMEOUT;
}

float qzspamcheck_query(const char *request, std::string *result) {
  if (!request) return 0;
  auto cfg = server_config();
  const std::string &server = cfg->as.qzspamcheck_server;
  char *ips = server.empty() ? nullptr : ip_text_of_host(server.c_str());
  if (!ips) {
    fail("fail to get the QZSpamCheck Server(%s) IP", server);
    return 0;
  }
  std::string used;
  SysSocket s = connect_any(ips, cfg->as.qzspamcheck_port, &used);
  // The address text can be freed here because connect_any worked on its own string copy.
  Sys_x_Free(ips);
  if (s == SYS_INVALID_SOCKET) {
    fail("fail to connect to the QZSpamCheck Server(%s)", server);
    return 0;
  }
  int t = g_timeout;
  int n = int(std::strlen(request));
  char answer[kAnswerMax + 1];
  int got = -1;
  // Each round sends the request again, since either datagram may have been lost. A timeout, an
  // error and an empty answer all lead to the next round, but a failed send ends the query.
  for (int round = 0; round < QZSPAMCHECK_ROUNDS && got <= 0; round++) {
    if (Sys_x_SendTimeout(s, request, n, t) != n) {
      fail("fail to send QZSpamCheck request(%s) to server(%s)", shown(request), used);
      Sys_x_CloseSocket(s);
      return 0;
    }
    got = Sys_x_RecvTimeout(s, answer, kAnswerMax, t);
  }
  Sys_x_CloseSocket(s);
  if (got <= 0) {
    fail("fail to receive QZSpamCheck request(%s) from server(%s)", shown(request), used);
    return 0;
  }
  answer[got] = '\0';
  const char *line_end = std::strchr(answer, '\n');
  if (!line_end) {
    fail("response format error, QZSpamCheck request(%s) response(%s) from server(%s)",
         shown(request), answer, used);
    return 0;
  }
  // Reads the leading number and ignores what follows it: "2.5\nurl a.test\n" gives 2.5 and the
  // result "url a.test\n". A first line such as "abc" gives 0 and leaves the result untouched.
  float score = std::strtof(answer, nullptr);
  if (score > 0 && result) *result = line_end + 1;
  return score;
}
