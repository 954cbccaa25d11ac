// A scripted HTTP server on loopback for the download tests: it answers
// each request with the reply the test set for its path (or 404) and keeps
// the requests it received, byte for byte.
#pragma once

#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP socket on 127.0.0.1 at a free port (*port), listening unless
// listen is false: a port that refuses connections while the socket is
// open.
inline SysSocket loopback_socket(int *port, bool listen = true) {
  SysSocket s = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  SysSockAddr any{}, bound{};
  Sys_x_MakeSockAddr(&any, SYS_AF_INET, Sys_x_InetAddr("127.0.0.1"), 0);
  (void)Sys_x_Bind(s, &any);
  if (listen) (void)Sys_x_Listen(s, 8);
  (void)Sys_x_GetLocalAddr(s, &bound);
  *port = Sys_x_SockAddrPort(&bound);
  return s;
}

class FakeHttpServer {
 public:
  FakeHttpServer() {
    listener_ = loopback_socket(&port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHttpServer() {
    stop_ = true;
    Sys_x_ShutdownSocket(listener_);  // ends the accept wait at once
    thread_.join();
    Sys_x_CloseSocket(listener_);
  }
  int port() const { return port_; }
  std::string mirror() const { return "127.0.0.1:" + std::to_string(port_); }

  // The whole reply (status line, headers, body) sent for a request of path.
  void set(const std::string &path, const std::string &reply) {
    std::lock_guard<std::mutex> hold(lock_);
    replies_[path] = reply;
  }
  // A 200 reply with its Content-Length.
  static std::string ok(const std::string &body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // Forgets every reply and request.
  void reset() {
    std::lock_guard<std::mutex> hold(lock_);
    replies_.clear();
    requests_.clear();
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
  }

 private:
  void serve() {
    // Bounded: at most 200 connections, each accept wait 1 s.
    for (int i = 0; i < 200 && !stop_;) {
      SysSocket s = Sys_x_AcceptTimeout(listener_, nullptr, 1);
      if (s == SYS_INVALID_SOCKET) continue;
      i++;
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = Sys_x_RecvTimeout(s, buffer, sizeof buffer, 5);
        if (n <= 0) break;
        request.append(buffer, size_t(n));
      }
      // A body announced by Content-Length (a POST) belongs to the request.
      size_t head_end = request.find("\r\n\r\n"), length_at = request.find("Content-Length:");
      if (head_end != std::string::npos && length_at != std::string::npos && length_at < head_end) {
        size_t want = head_end + 4 + size_t(std::atoi(request.c_str() + length_at + 15));
        while (request.size() < want && request.size() < 65536) {
          int n = Sys_x_RecvTimeout(s, buffer, sizeof buffer, 5);
          if (n <= 0) break;
          request.append(buffer, size_t(n));
        }
      }
      size_t from = request.find(' ') + 1, to = request.find(' ', from);
      std::string path = from == 0 ? "" : request.substr(from, to - from);
      std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      {
        std::lock_guard<std::mutex> hold(lock_);
        requests_.push_back(request);
        if (replies_.count(path)) reply = replies_[path];
      }
      (void)Sys_x_SendAll(s, reply.data(), int(reply.size()), 5);
      Sys_x_CloseSocket(s);
    }
  }

  SysSocket listener_ = SYS_INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex lock_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> requests_;
};
