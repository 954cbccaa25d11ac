// Test helpers of the resolver: a scripted DNS server on a loopback address
// (UDP and TCP on one port) and a builder of reply messages.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "transport/dns/dns_msg.h"

namespace dnstest {

// Wire form of a dotted name.
inline std::string wire_name(const std::string &dotted) {
  // "os.test" and "os.test." give the same bytes: 2, "os", 4, "test", 0. Labels are copied
  // unchecked, so a test can build names such as "evil,0:x" that are no host names; each must be
  // shorter than 64 bytes to be read as a label.
  std::string out;
  size_t at = 0;
  while (at < dotted.size()) {
    size_t dot = dotted.find('.', at);
    // The last label may have no dot behind it and then runs to the end of the text.
    if (dot == std::string::npos) dot = dotted.size();
    out += char(dot - at);
    out += dotted.substr(at, dot - at);
    at = dot + 1;
  }
  out += '\0';
  return out;
}

// Network order, high byte first. The braces make a string of exactly two bytes, zeros included.
inline std::string u16(unsigned v) { return std::string{char(v >> 8), char(v & 0xFF)}; }
inline std::string u32(uint32_t v) { return u16(v >> 16) + u16(v & 0xFFFF); }

inline std::string a_data(unsigned a, unsigned b, unsigned c, unsigned d) {
  return std::string{char(a), char(b), char(c), char(d)};
}
inline std::string mx_data(unsigned preference, const std::string &host) {
  return u16(preference) + wire_name(host);
}
// One length byte and the text, so at most 255 characters. Two results joined make one record with
// two strings.
inline std::string txt_data(const std::string &text) { return char(text.size()) + text; }

struct Rr {
  std::string owner;  // dotted; or raw wire bytes when raw_owner is set
  int type;
  uint32_t ttl;
  std::string data;
  bool raw_owner = false;
};

// The question of a query.
struct Asked {
  std::string name;  // as dns_read_name writes it ("a.b.")
  int type = 0;
  uint16_t id = 0;
  bool rd = false;
};

// A message too short or with an unreadable question leaves the name empty and the type 0, so a
// handler that compares names just falls through.
inline Asked parse_query(const std::string &query) {
  Asked asked;
  const auto *m = reinterpret_cast<const uint8_t *>(query.data());
  DnsQuestion q;
  size_t used;
  if (query.size() >= 12 && dns_read_question(m, query.size(), 12, &q, &used) == 0) {
    asked.name = q.name;
    asked.type = q.type;
  }
  // Id and flags are read on their own, even when the question is not readable.
  if (query.size() >= 3) {
    asked.id = uint16_t((m[0] << 8) | m[1]);
    asked.rd = m[2] & 1;
  }
  return asked;
}

// A reply to query: its id and question, flags (QR always set; pass RA, AA,
// TC and the RCODE), and the three sections.
inline std::string reply(const std::string &query, uint16_t flags, const std::vector<Rr> &answer,
                         const std::vector<Rr> &authority = {},
                         const std::vector<Rr> &additional = {}) {
  // Finds the end of the question to copy. The query must hold a full header and question.
  size_t question_end = 12;
  while (question_end < query.size() && query[question_end] != 0)
    question_end += 1 + uint8_t(query[question_end]);
  // Steps over the zero that ends the name, two bytes of type and two of class. For os.test: 12,
  // 15, 20, then 25.
  question_end += 5;
  // The id and the RD bit come from the query, since the exchange checks the id. The counts follow
  // the vectors, so they always fit the records appended below.
  std::string out = query.substr(0, 2) + u16(0x8000 | flags | (query[2] & 1 ? 0x0100 : 0)) +
                    u16(1) + u16(unsigned(answer.size())) + u16(unsigned(authority.size())) +
                    u16(unsigned(additional.size()));
  out += query.substr(12, question_end - 12);
  for (const auto *section : {&answer, &authority, &additional})
    for (const Rr &r : *section)
      out += (r.raw_owner ? r.owner : wire_name(r.owner)) + u16(unsigned(r.type)) + u16(1) +
             u32(r.ttl) + u16(unsigned(r.data.size())) + r.data;
  return out;
}

// The low four bits are left free for the RCODE, so RA | 3 is an NXDOMAIN reply.
inline constexpr uint16_t RA = 0x0080, AA = 0x0400, TC = 0x0200;

// A DNS server on ip (UDP and TCP on one port) that answers every query with
// what the handler returns (empty: no reply). Counts the queries.
class FakeDns {
 public:
  using Handler = std::function<std::string(const std::string &query, bool tcp)>;

  explicit FakeDns(Handler handler, const char *ip = "127.0.0.1", int port = 0)
      : handler_(std::move(handler)), ip_(ip) {
    // With port 0 the system picks a free UDP port, but the same number may be taken for TCP; then
    // both sockets are closed and a new pair is tried.
    for (int attempt = 0; attempt < 50 && port_ == 0; ++attempt) {
      SysSockAddr at{};
      EXPECT_EQ(Sys_x_MakeSockAddrText(&at, ip, port), 0);
      udp_ = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_DGRAM, 0);
      tcp_ = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
      SysSockAddr bound{};
      if (Sys_x_Bind(udp_, &at) == 0 && Sys_x_GetLocalAddr(udp_, &bound) == 0) {
        // TCP is bound to the very address UDP got, because the client goes to the same port after
        // a truncated reply.
        SysSockAddr same = bound;
        if (Sys_x_Bind(tcp_, &same) == 0 && Sys_x_Listen(tcp_, 8) == 0) {
          port_ = Sys_x_SockAddrPort(&bound);
          break;
        }
      }
      Sys_x_CloseSocket(udp_);
      Sys_x_CloseSocket(tcp_);
      // A port the caller has fixed would not change on another attempt.
      if (port != 0) break;
    }
    EXPECT_NE(port_, 0) << "no port for the fake DNS server";
    // The threads start last, when the sockets they use are ready.
    udp_thread_ = std::thread([this] { serve_udp(); });
    tcp_thread_ = std::thread([this] { serve_tcp(); });
  }
  ~FakeDns() {
    // The order counts: flag, joins, then the sockets, which the threads use until they end. Each
    // loop sees the flag once its timed wait is over, so this can take a moment.
    stop_ = true;
    udp_thread_.join();
    tcp_thread_.join();
    Sys_x_CloseSocket(udp_);
    Sys_x_CloseSocket(tcp_);
  }
  int port() const { return port_; }
  std::string server() const { return ip_ + ":" + std::to_string(port_); }
  int udp_queries() const { return udp_count_; }
  int tcp_queries() const { return tcp_count_; }

 private:
  void serve_udp() {
    char buffer[1024];
    while (!stop_) {
      SysSockAddr from{};
      int n = Sys_x_RecvFromTimeout(udp_, &from, buffer, sizeof buffer, 1);
      if (n <= 0) continue;
      // Counted before the handler runs, so queries left without a reply count too, and the number
      // is up to date when the client has its answer.
      ++udp_count_;
      std::string out = handler_(std::string(buffer, size_t(n)), false);
      if (!out.empty()) (void)Sys_x_SendTo(udp_, &from, out.data(), int(out.size()));
    }
  }
  void serve_tcp() {
    while (!stop_) {
      SysSocket s = Sys_x_AcceptTimeout(tcp_, nullptr, 1);
      if (s == SYS_INVALID_SOCKET) continue;
      unsigned char prefix[2];
      if (Sys_x_RecvFull(s, prefix, 2, 2) == 2) {
        // Over TCP each message follows its length in two bytes, high byte first; the reply gets
        // the same prefix below.
        std::string query(size_t((prefix[0] << 8) | prefix[1]), '\0');
        if (Sys_x_RecvFull(s, query.data(), int(query.size()), 2) == int(query.size())) {
          // Only a query that arrived whole is counted; a broken connection is just closed.
          ++tcp_count_;
          std::string out = handler_(query, true);
          if (!out.empty()) {
            out = u16(unsigned(out.size())) + out;
            (void)Sys_x_SendAll(s, out.data(), int(out.size()), 2);
          }
        }
      }
      // One query per connection.
      Sys_x_CloseSocket(s);
    }
  }

  // Called from both threads, so whatever a handler shares with its test must bear that.
  Handler handler_;
  std::string ip_;
  int port_ = 0;
  SysSocket udp_ = SYS_INVALID_SOCKET, tcp_ = SYS_INVALID_SOCKET;
  std::atomic<bool> stop_{false};
  std::atomic<int> udp_count_{0}, tcp_count_{0};
  std::thread udp_thread_, tcp_thread_;
};

}  // namespace dnstest
