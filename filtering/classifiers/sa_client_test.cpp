#include "filtering/classifiers/sa_client.h"

#include "filtering/http/http_testing.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An SA server on loopback: greets each connection, records every line and
// answers each request line through reply(line) after its delay (a "noop"
// gets nothing back).
class FakeSa {
 public:
  struct Answer {
    std::string text;
    std::chrono::milliseconds delay{0};
    bool drop = false;  // close the connection instead of answering
  };
  explicit FakeSa(std::function<Answer(const std::string &)> reply) : reply_(std::move(reply)) {
    listener_ = loopback_socket(&port_);
    accepter_ = std::thread([this] {
      for (int i = 0; i < 20 && !stop_;) {
        SysSocket s = Sys_x_AcceptTimeout(listener_, nullptr, 1);
        if (s == SYS_INVALID_SOCKET) continue;
        i++;
        std::lock_guard<std::mutex> hold(lock_);
        connections_.push_back(s);
        workers_.emplace_back([this, s] { serve(s); });
      }
    });
  }
  ~FakeSa() {
    stop_ = true;
    Sys_x_ShutdownSocket(listener_);
    accepter_.join();
    {
      std::lock_guard<std::mutex> hold(lock_);
      for (SysSocket s : connections_) Sys_x_ShutdownSocket(s);
    }
    for (auto &w : workers_) w.join();
    for (SysSocket s : connections_) Sys_x_CloseSocket(s);
    Sys_x_CloseSocket(listener_);
  }
  int port() const { return port_; }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(lock_);
    return lines_;
  }
  int connections() {
    std::lock_guard<std::mutex> hold(lock_);
    return int(connections_.size());
  }

 private:
  void serve(SysSocket s) {
    const char greeting[] = "SA ready\r\n";
    (void)Sys_x_SendAll(s, greeting, int(sizeof greeting - 1), 5);
    std::string buffer;
    char chunk[1024];
    for (int i = 0; i < 1000 && !stop_; i++) {
      size_t end = buffer.find("\r\n");
      if (end == std::string::npos) {
        int n = Sys_x_RecvTimeout(s, chunk, sizeof chunk, 1);
        if (n == 0) return;
        if (n > 0) buffer.append(chunk, size_t(n));
        continue;
      }
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      {
        std::lock_guard<std::mutex> hold(lock_);
        lines_.push_back(line);
      }
      if (line == "noop") continue;
      Answer a = reply_(line);
      std::this_thread::sleep_for(a.delay);
      if (a.drop) {
        Sys_x_ShutdownSocket(s);
        return;
      }
      std::string out = a.text + "\r\n";
      (void)Sys_x_SendAll(s, out.data(), int(out.size()), 5);
    }
  }
  std::function<Answer(const std::string &)> reply_;
  SysSocket listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex lock_;
  std::vector<std::thread> workers_;
  std::vector<SysSocket> connections_;
  std::vector<std::string> lines_;
};

class SaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SaTimings t;
    t.connect = 2, t.greeting = 2, t.send = 2, t.reply = 3, t.idle = 30;
    t.slot_wait = 5, t.reply_wait = 1;
    sa_client_set_timings(&t);
  }
  void TearDown() override {
    sa_clients_stop();
    sa_client_set_timings(nullptr);
  }
};

TEST_F(SaClientTest, RequestBytesAndReply) {
  FakeSa sa([](const std::string &line) { return FakeSa::Answer{"3.5;RULE_A for " + line}; });
  ASSERT_EQ(sa_clients_start("127.0.0.1", sa.port(), 1), 0);
  std::string reply = sa_check("C:\\spool\\m1.eml");
  EXPECT_EQ(reply, "3.5;RULE_A for C:\\\\spool\\\\m1.eml");
  EXPECT_EQ(sa.lines(), std::vector<std::string>{"C:\\\\spool\\\\m1.eml"});
  std::string description;
  EXPECT_EQ(sa_reply_score(reply, &description), 3.5f);
  EXPECT_EQ(description, "RULE_A for C:\\\\spool\\\\m1.eml");
}

TEST(SaReply, Scores) {
  struct {
    std::string line;
    float score;
  } cases[] = {{"3.5;RULE_A", 3.5f}, {"0;", 0},   {"-1;0", -1}, {"-1;4", -1},
               {"garbage", -1},      {";x", -1}, {"2.0x;y", -1}, {"", -1},
               // the ";" must come within the first 126 characters
               {std::string(124, '0') + "1;x", 1}, {std::string(125, '0') + "1;x", -1}};
  for (const auto &c : cases) EXPECT_EQ(sa_reply_score(c.line, nullptr), c.score) << c.line;
}

// The first request's reply comes after its check gave up: the next message
// gets its own reply, never the late one.
TEST_F(SaClientTest, LateReplyNotGivenToTheNextMessage) {
  FakeSa sa([](const std::string &line) {
    if (line == "first") return FakeSa::Answer{"9;LATE", 1500ms};
    return FakeSa::Answer{"1;FOR " + line};
  });
  ASSERT_EQ(sa_clients_start("127.0.0.1", sa.port(), 1), 0);
  EXPECT_EQ(sa_check("first"), "");
  EXPECT_EQ(sa_check("second"), "1;FOR second");
  EXPECT_EQ(sa_check("third"), "1;FOR third");
}

TEST_F(SaClientTest, DeadServerAndDeadSlots) {
  int refusing = 0;
  SysSocket s = loopback_socket(&refusing, false);
  ASSERT_EQ(sa_clients_start("127.0.0.1", refusing, 2), 0);
  auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; i++) {
    std::string reply = sa_check("m.eml");
    EXPECT_TRUE(reply == "-1;0" || reply.empty()) << reply;
    EXPECT_EQ(sa_reply_score(reply, nullptr), -1);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  Sys_x_CloseSocket(s);
  // Threads whose server name does not resolve end: their slots are skipped
  // at once instead of being waited for.
  ASSERT_EQ(sa_clients_start("no-such-host.invalid", 1, 2), 0);
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(sa_check("m.eml"), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
}

// A server that takes connections but never greets: after the retries the
// waiting check gets the error reply "-1;1", which scores nothing.
TEST_F(SaClientTest, ServerThatNeverGreets) {
  int port = 0;
  SysSocket mute = loopback_socket(&port);  // listens, never accepts
  SaTimings t;
  t.connect = 2, t.greeting = 1, t.send = 2, t.reply = 2, t.idle = 30, t.slot_wait = 5;
  t.reply_wait = 15;
  sa_client_set_timings(&t);
  ASSERT_EQ(sa_clients_start("127.0.0.1", port, 1), 0);
  std::string reply = sa_check("m.eml");
  EXPECT_EQ(reply, "-1;1");
  EXPECT_EQ(sa_reply_score(reply, nullptr), -1);
  sa_clients_stop();
  Sys_x_CloseSocket(mute);
}

// An idle connection is checked with "noop" (nothing is read back) and
// stays in use; a connection the server drops while a request waits is made
// again and the request sent on it.
TEST_F(SaClientTest, IdleCheckAndDroppedConnection) {
  std::atomic<int> drops{0};
  FakeSa sa([&](const std::string &line) {
    if (line == "drop me" && drops++ == 0) return FakeSa::Answer{"", {}, true};
    return FakeSa::Answer{"1;FOR " + line};
  });
  SaTimings t;
  t.connect = 2, t.greeting = 2, t.send = 2, t.reply = 3, t.idle = 1, t.slot_wait = 5;
  t.reply_wait = 10;
  sa_client_set_timings(&t);
  ASSERT_EQ(sa_clients_start("127.0.0.1", sa.port(), 1), 0);
  auto noops = [&] {
    int n = 0;
    for (const std::string &l : sa.lines()) n += l == "noop";
    return n;
  };
  for (int i = 0; i < 100 && noops() < 2; i++) std::this_thread::sleep_for(100ms);
  EXPECT_GE(noops(), 2);
  EXPECT_EQ(sa_check("m1"), "1;FOR m1");
  EXPECT_EQ(sa.connections(), 1);
  EXPECT_EQ(sa_check("drop me"), "1;FOR drop me");
  EXPECT_EQ(sa.connections(), 2);
  EXPECT_EQ(sa_check("m2"), "1;FOR m2");
}

// Three slots, four checks at once: each gets its own answer; the fourth
// waits for a slot instead of opening a fourth connection.
TEST_F(SaClientTest, ChecksShareTheSlots) {
  FakeSa sa([](const std::string &line) { return FakeSa::Answer{"2;" + line, 300ms}; });
  ASSERT_EQ(sa_clients_start("127.0.0.1", sa.port(), 3), 0);
  std::vector<std::string> replies(4);
  std::vector<std::thread> checks;
  for (int i = 0; i < 4; i++)
    checks.emplace_back([&, i] { replies[size_t(i)] = sa_check(("m" + std::to_string(i)).c_str()); });
  for (auto &t : checks) t.join();
  for (int i = 0; i < 4; i++) EXPECT_EQ(replies[size_t(i)], "2;m" + std::to_string(i));
  EXPECT_EQ(sa.connections(), 3);
}

}  // namespace
