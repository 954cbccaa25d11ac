// A scripted SMTP server on loopback for the client's tests: it greets,
// answers each command line through a reply function, takes DATA up to its
// end line, and keeps every byte it received.
#pragma once

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

class SmtpTestPeer {
 public:
  // reply(line) gives the reply text for one command line (CRLF between
  // the lines of a multi-line reply, none at the end); "" sends nothing;
  // "<close>" drops the connection, and so does a reply ending in
  // "\r\n<close>" after sending what comes before. The DATA reply answers
  // the end line.
  using ReplyFunc = std::function<std::string(const std::string &line)>;

  // Listens on address:port (0: a free port).
  SmtpTestPeer(std::string greeting, ReplyFunc reply, const char *address = "127.0.0.1",
               int port = 0)
      : greeting_(std::move(greeting)), reply_(std::move(reply)) {
    listener_ = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    SysSockAddr at{};
    Sys_x_MakeSockAddrText(&at, address, port);
    if (Sys_x_Bind(listener_, &at) != 0 || Sys_x_Listen(listener_, 8) != 0) return;
    SysSockAddr bound{};
    Sys_x_GetLocalAddr(listener_, &bound);
    port_ = Sys_x_SockAddrPort(&bound);
    thread_ = std::thread([this] { serve(); });
  }
  ~SmtpTestPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    Sys_x_CloseSocket(listener_);
  }
  int port() const { return port_; }
  // Everything received so far, over all connections.
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  int connections() const { return connections_; }

 private:
  void send(SysSocket s, const std::string &text) {
    std::string out = text + "\r\n";
    (void)Sys_x_SendAll(s, out.data(), int(out.size()), 2);
  }
  void serve() {
    while (!stop_) {
      SysSocket s = Sys_x_AcceptTimeout(listener_, nullptr, 1);
      if (s == SYS_INVALID_SOCKET) continue;
      connections_++;
      talk(s);
      Sys_x_CloseSocket(s);
    }
  }
  void talk(SysSocket s) {
    if (!greeting_.empty()) send(s, greeting_);
    std::string pending;
    bool in_data = false;
    char buffer[4096];
    while (!stop_) {
      int n = Sys_x_RecvTimeout(s, buffer, sizeof buffer, 1);
      if (n == ERR_TIMEOUT) continue;
      if (n <= 0) return;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer, size_t(n));
      }
      pending.append(buffer, size_t(n));
      for (;;) {
        if (in_data) {
          size_t end = pending.find("\r\n.\r\n");
          if (pending.rfind(".\r\n", 0) == 0) end = 0;
          if (end == std::string::npos) break;
          pending.erase(0, end == 0 ? 3 : end + 5);
          in_data = false;
          if (!answer(s, ".")) return;
          continue;
        }
        size_t lf = pending.find("\r\n");
        if (lf == std::string::npos) break;
        std::string line = pending.substr(0, lf);
        pending.erase(0, lf + 2);
        std::string reply = reply_(line);
        if (line == "DATA" && reply.rfind("354", 0) == 0) in_data = true;
        if (reply == "<close>") return;
        // "<text>\r\n<close>": the text, then the connection drops.
        if (reply.size() > 9 && reply.compare(reply.size() - 9, 9, "\r\n<close>") == 0) {
          send(s, reply.substr(0, reply.size() - 9));
          return;
        }
        if (!reply.empty()) send(s, reply);
        if (line == "QUIT") return;
      }
    }
  }
  bool answer(SysSocket s, const std::string &line) {
    std::string reply = reply_(line);
    if (reply == "<close>") return false;
    if (!reply.empty()) send(s, reply);
    return true;
  }

  std::string greeting_;
  ReplyFunc reply_;
  SysSocket listener_ = SYS_INVALID_SOCKET;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string received_;
};
