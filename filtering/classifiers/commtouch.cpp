// The Commtouch classification request.
#include "filtering/classifiers/commtouch.h"

#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/str.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Lets each return after the channel is created close it, without a call of its own on every path.
struct ChannelCloser {
  void operator()(Channel *c) const { (void)chan_close(c, 1); }
};

// Strips spaces only, so tabs stay. A text of nothing but spaces becomes empty.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The status line counts when exactly two of its words are "HTTP/1.0" or
// "200".
bool status_ok(const std::string &line) {
  // "HTTP/1.0 200 OK" gives 2 and passes; "HTTP/1.1 200 OK" gives 1 and fails. Word order does not
  // matter, but a third match, as in "HTTP/1.0 200 200", fails as well.
  std::istringstream words(line);
  int matches = 0;
  for (std::string w; words >> w;)
    if (!str_compare_nocase(w.c_str(), "HTTP/1.0") || w == "200") matches++;
  return matches == 2;
}

}  // namespace

int commtouch_classify(const char *path, const char *sender, const char *client_ip, float *score) {
  if (!path) return 0;
  auto cfg = server_config();
  // The settings and the flag pointers taken below refer into the configuration, so cfg must be
  // held until the function returns, even if a new configuration is published meanwhile.
  const AsSettings &as = cfg->as;
  if (!as.commtouch_enable || as.commtouch_server.empty()) return -1;
  uint32_t address = 0;
  if (net_resolve_host(as.commtouch_server.c_str(), &address) != 0) {
    err_set(ERR_INVALID_SERVER_ADDRESS, as.commtouch_server.c_str());
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 17000,
               "commtouch server geting server address fail to create channel(%s)",
               as.commtouch_server.c_str());
    return -1;
  }
  char ip[32];
  Sys_x_IpToText(address, ip);
  // This is the limit of each connect, write and line read, not of the whole call; a daemon that
  // sends slowly can take much longer.
  int t = as.commtouch_timeout > 0 ? as.commtouch_timeout : 60;
  SysSocket socket = SYS_INVALID_SOCKET;
  if (net_connect(ip, as.commtouch_port, SYS_SOCK_STREAM, &socket, nullptr, nullptr, t) != 0) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 17001, "fail to connect commtouch server(%s:%d)",
               as.commtouch_server.c_str(), as.commtouch_port);
    return -1;
  }
  std::unique_ptr<Channel, ChannelCloser> channel(chan_create(socket, 4096));
  if (!channel) {
    // Without a channel nothing else owns the socket, so it is closed by hand.
    Sys_x_CloseSocket(socket);
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 17002, "%s", "fail to attach commtouch socket");
    return -1;
  }
  std::string body = std::string("X-CTCH-PVer: 0000001\r\nX-CTCH-SenderIP: ") +
                     (client_ip ? client_ip : "") + "\r\nX-CTCH-MailFrom: " +
                     (sender ? sender : "") + "\r\nX-CTCH-FileName: " + path + "\r\n";
  // The Host line carries the configured host IP, not the address connected to. Content-Length
  // counts the body alone.
  std::string request = "POST /ctasd/ClassifyMessage_File HTTP/1.0\r\nHost:" + as.commtouch_host_ip +
                        "\r\nAccept-Language: en-us\r\nAccept: */*\r\nContent-Length:" +
                        std::to_string(body.size()) +
                        "\r\nUser-Agent: Commtouch HTTP Client\r\n\r\n" + body;
  if (chan_write(channel.get(), request.data(), int(request.size()), t) != int(request.size())) {
    log_module(LOG_MOD_ANTISPAM, 0, LOG_ERROR, 17003, "%s", "fail to send string to cstad server");
    return -1;
  }
  char line[2048];
  if (!chan_read_line(channel.get(), line, sizeof line, t, nullptr, nullptr, t) ||
      !status_ok(line))
    return -1;
  // Header lines up to the empty one, then the classification lines.
  bool in_body = false;
  // The order decides which flag wins when two are equal. Unset flags are skipped, so an empty
  // value cannot match them.
  const std::pair<const std::string *, float> flags[] = {
      {&as.commtouch_spam_flag_1, as.commtouch_spam_score_1},
      {&as.commtouch_spam_flag_2, as.commtouch_spam_score_2},
      {&as.commtouch_spam_flag_3, as.commtouch_spam_score_3},
      {&as.commtouch_spam_flag_4, as.commtouch_spam_score_4},
  };
  // The limit of 1000 lines includes the headers and bounds an endless reply. Running out of lines
  // or time here still returns 0, since the status was accepted.
  for (int i = 0; i < 1000 && chan_read_line(channel.get(), line, sizeof line, t, nullptr, nullptr, t); i++) {
    if (!in_body) {
      in_body = !*line;
      continue;
    }
    std::string text = line;
    size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim(text.substr(0, colon));
    // The value ends at the next colon: "X-CTCH-Spam: bulk:7" gives "bulk". With no second colon
    // the length becomes huge and substr stops at the end of the line.
    std::string value = trim(text.substr(colon + 1, text.find(':', colon + 1) - colon - 1));
    if (str_compare_nocase(name.c_str(), "X-CTCH-Spam") != 0) continue;
    for (const auto &[flag, value_score] : flags)
      if (!flag->empty() && !str_compare_nocase(value.c_str(), flag->c_str())) {
        if (score) *score = value_score;
        // Leaves the flag loop only, so a later X-CTCH-Spam line that matches replaces the score.
        break;
      }
  }
  return 0;
}
