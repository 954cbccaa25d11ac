// The auth-centre client (authcenter.h).
#include "core/authcenter.h"

#include <cstdlib>
#include <memory>

#include "core/domain.h"
#include "core/group.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/str.h"

namespace {

// Applies to each connect, read and write separately, not to a whole call, which can therefore
// last longer.
constexpr int kWait = 60;  // seconds of every network wait
// Counted after the first attempt, so authcenter_get_user makes at most four calls.
constexpr int kRetries = 3;

struct SysFree {
  void operator()(void *p) const { Sys_x_Free(p); }
};
using Text = std::unique_ptr<char, SysFree>;

void sys_log(const char *format, const char *a = "", int n = 0) {
  log_module(LOG_MOD_SYSTEM, 0, LOG_ERROR, 0, format, a, n);
}

// Connects to the centre; the channel or null (logged).
Channel *connect_centre(const ServerConfig &cfg) {
  const char *host = cfg.authcenter.host.c_str();
  int port = cfg.authcenter.port;
  Text addresses(ip_text_of_host(host));
  SysSockAddr peer{};
  std::string first;
  if (addresses) {
    first = addresses.get();
    first = first.substr(0, first.find(','));
    while (!first.empty() && first.back() == ' ') first.pop_back();
  }
  SysSocket s = SYS_INVALID_SOCKET;
  if (!first.empty() && Sys_x_MakeSockAddrText(&peer, first.c_str(), port) == 0) {
    s = Sys_x_CreateSocket(peer.family, SYS_SOCK_STREAM, 0);
    if (s != SYS_INVALID_SOCKET && Sys_x_ConnectTimeout(s, &peer, kWait) != 0) {
      Sys_x_CloseSocket(s);
      s = SYS_INVALID_SOCKET;
    }
  }
  // Failures are reported by the log line and the null result, so no error state is left behind
  // for the caller.
  err_clear();
  if (s == SYS_INVALID_SOCKET) {
    sys_log("fail to connect authcenter server(%s:%d)", host, port);
    return nullptr;
  }
  Channel *channel = chan_create(s, 4096);
  if (!channel) {
    // Without a channel the socket still belongs to this function and has to be closed here.
    Sys_x_CloseSocket(s);
    sys_log("fail to attach authcenter socket");
  }
  return channel;
}

bool read_line(Channel *channel, std::string *line) {
  char buffer[2048];
  int length = 0;
  if (!chan_read_line(channel, buffer, sizeof buffer, kWait, &length, nullptr, 0)) {
    err_clear();
    return false;
  }
  line->assign(buffer, size_t(length));
  return true;
}

bool status_ok(const std::string &line) {
  bool version = false, code = false;
  size_t pos = 0;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    std::string word = line.substr(pos, end - pos);
    version = version || word == "HTTP/1.1";
    code = code || word == "200";
    pos = end + 1;
  }
  return version && code;
}

}  // namespace

// Builds one "name:value" line per field, with a null value sent as empty. A line break inside a
// value would start a further field, so any such value, the configured login included, makes the
// result empty, which callers treat as failure.
std::string authcenter_body(const char *method,
                            std::initializer_list<std::pair<const char *, const char *>> fields) {
  auto cfg = server_config();
  auto breaks = [](const std::string &text) { return text.find_first_of("\r\n") != std::string::npos; };
  if (breaks(cfg->authcenter.user) || breaks(cfg->authcenter.password)) return "";
  std::string body = std::string("method:") + method + "\r\nloginusername:" + cfg->authcenter.user +
                     "\r\nloginpassword:" + cfg->authcenter.password + "\r\n";
  for (const auto &[name, value] : fields) {
    std::string text = value ? value : "";
    if (breaks(text)) return "";
    body += std::string(name) + ":" + text + "\r\n";
  }
  return body;
}

// Returns the number on the first body line of the reply, or -1 when the centre is not configured,
// cannot be reached or answers in another form. The body lines "0", "x", "y", "." give 0 and set
// out to "x" and "y" joined by CR LF. The rest is handed out for a non-zero number too, so callers
// must check the result first.
int authcenter_call(const std::string &body, std::string *out) {
  if (out) out->clear();
  auto cfg = server_config();
  if (body.empty() || cfg->authcenter.host.empty() || cfg->authcenter.port <= 0) return -1;
  Channel *channel = connect_centre(*cfg);
  if (!channel) return -1;
  std::string request = "AC http://" + cfg->authcenter.host + ":" +
                        std::to_string(cfg->authcenter.port) + "/ HTTP/1.1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  int result = -1;
  std::string line, text;
  if (chan_write(channel, request.data(), int(request.size()), kWait) != int(request.size())) {
    err_clear();
    sys_log("fail to send string to authcenter server");
  } else if (read_line(channel, &line) && status_ok(line)) {
    // Skips the header lines up to the empty line that ends them.
    while (read_line(channel, &line) && !line.empty()) {
    }
    bool ended = false, first = true;
    while (read_line(channel, &line)) {
      // A single dot ends the body. Other lines lose one leading dot, so ".." stands for a text
      // line ".". For an empty line, line[0] is the terminating zero, so it is kept as it is.
      if (line == ".") {
        ended = true;
        break;
      }
      if (!first) text += "\r\n";
      text += line[0] == '.' ? line.substr(1) : line;
      first = false;
    }
    // A reply cut short is no answer.
    if (ended && !text.empty()) {
      size_t end = text.find("\r\n");
      std::string code = text.substr(0, end);
      char *stop = nullptr;
      long value = std::strtol(code.c_str(), &stop, 10);
      // The whole line must be a number: "0 ok" stops at the space and leaves the result at -1.
      if (!code.empty() && stop && *stop == '\0') {
        result = int(value);
        if (out && end != std::string::npos) *out = text.substr(end + 2);
      }
    }
  }
  chan_close(channel, 1);
  return result;
}

// Any non-zero result is retried, a refusal by the centre as well as a network failure, but only
// for a user whose home exists here. That check runs once, before the first retry, so unknown
// names cost a single call.
char *authcenter_get_user(const char *domain, const char *user) {
  std::string body = authcenter_body("getuser", {{"domain", domain}, {"username", user}});
  if (body.empty()) return nullptr;
  std::string reply;
  int rc = authcenter_call(body, &reply);
  for (int i = 0; rc != 0 && i < kRetries; ++i) {
    if (i == 0 && !user_home_exists(domain, user)) break;
    rc = authcenter_call(body, &reply);
  }
  if (rc != 0 || reply.empty()) return nullptr;
  return str_dup(reply.c_str());
}

// Only a result of 0 accepts the password; an unreachable centre gives -1 and so counts as a
// refusal.
bool authcenter_check_password(const char *domain, const char *user, const char *given) {
  std::string body = authcenter_body(
      "checkpassword", {{"username", user}, {"domain", domain}, {"password", given}});
  return !body.empty() && authcenter_call(body, nullptr) == 0;
}

GroupRecord *authcenter_get_group(const char *group, const char *domain) {
  // The group name travels in the "username" field.
  std::string body = authcenter_body("getgroup", {{"domain", domain}, {"username", group}});
  std::string reply;
  if (body.empty() || authcenter_call(body, &reply) != 0 || reply.empty()) return nullptr;
  return group_parse_xml(reply.c_str(), domain, group);
}

bool authcenter_get_domains(DomainTable *table) {
  std::string reply;
  // An empty body needs no check here, since authcenter_call answers it with -1.
  if (authcenter_call(authcenter_body("getdomains", {}), &reply) != 0 || reply.empty())
    return false;
  return domain_table_load_xml(table, reply.c_str(), 0);
}

// Sends the table's own modify time along with the request. An empty reply returns false even when
// the result is 0, and the table is then left as it was.
bool authcenter_refresh_domains(DomainTable *table) {
  std::string stamp = domain_table_modify_time(table);
  std::string reply;
  if (authcenter_call(authcenter_body("refreshdomains", {{"modifytime", stamp.c_str()}}), &reply) !=
          0 ||
      reply.empty())
    return false;
  return domain_table_load_xml(table, reply.c_str(), 10);
}
