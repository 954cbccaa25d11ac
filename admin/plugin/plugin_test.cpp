// Plugin calls against a plugin server on loopback: the lines of a call on
// the call channel, the result routed back to its slot, fields with line
// breaks never sent, and the idle call channel's keep-alive.
#include "admin/plugin/plugin.h"
#include "admin/plugin/plugin_testing.h"

#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Takes the client's connections; the first line names each ("1" calls,
// "2" results). Keeps what came on the call channel and sends "**" on the
// return channel twice a second, so that it is never read out by time.
class PluginPeer {
 public:
  PluginPeer() {
    listener_ = plugin_test_listen(&port_);
    if (port_ == 0) return;
    accepter_ = std::thread([this] { accept_loop(); });
    keeper_ = std::thread([this] { keep_alive(); });
  }
  ~PluginPeer() {
    stop_ = true;
    for (std::thread *t : {&accepter_, &keeper_})
      if (t->joinable()) t->join();
    for (std::thread &t : readers_) t.join();
    for (SysSocket s : sockets_) Sys_x_CloseSocket(s);
    Sys_x_CloseSocket(listener_);
  }
  int port() const { return port_; }
  std::string calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool connected() {
    std::lock_guard<std::mutex> lock(mutex_);
    return results_ != SYS_INVALID_SOCKET && calls_.rfind("1\r\n", 0) == 0;
  }
  void answer(const std::string &text) {
    std::lock_guard<std::mutex> lock(mutex_);
    (void)Sys_x_SendAll(results_, text.data(), int(text.size()), 2);
  }

 private:
  void accept_loop() {
    while (!stop_) {
      SysSocket s = Sys_x_AcceptTimeout(listener_, nullptr, 1);
      if (s == SYS_INVALID_SOCKET) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      sockets_.push_back(s);
      readers_.emplace_back([this, s] { read_loop(s); });
    }
  }
  void read_loop(SysSocket s) {
    char buffer[1024];
    bool named = false;
    while (!stop_) {
      int n = Sys_x_RecvTimeout(s, buffer, sizeof buffer, 1);
      if (n == ERR_TIMEOUT) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!named && buffer[0] == '2') {
        results_ = s;
        continue;
      }
      named = true;
      calls_.append(buffer, size_t(n));
    }
  }
  void keep_alive() {
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      std::lock_guard<std::mutex> lock(mutex_);
      if (results_ != SYS_INVALID_SOCKET) (void)Sys_x_SendAll(results_, "**\r\n", 4, 2);
    }
  }

  SysSocket listener_ = SYS_INVALID_SOCKET;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<SysSocket> sockets_;
  std::vector<std::thread> readers_;
  SysSocket results_ = SYS_INVALID_SOCKET;
  std::string calls_;  // everything on the call channel, its "1" first
  std::thread accepter_, keeper_;
};

template <class Pred>
bool eventually(Pred pred, int seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

struct PluginTest : ::testing::Test {
  std::shared_ptr<const ServerConfig> saved = server_config();
  PluginPeer peer;
  void SetUp() override {
    auto config = std::make_shared<ServerConfig>(*saved);
    config->pluginserver.ip = "127.0.0.1";
    config->pluginserver.port = peer.port();
    config->pluginserver.timeout = 2;
    server_config_publish(config);
    ASSERT_EQ(plugin_service_start_slots(4), 0);
    ASSERT_TRUE(eventually([this] { return peer.connected(); }, 10));
  }
  void TearDown() override {
    plugin_service_stop();
    server_config_publish(saved);
  }
};

TEST_F(PluginTest, CallLinesAndTheirResults) {
  struct Case {
    int slot;
    const char *name, *arg1, *arg2;
    const char *wire;    // what the call channel carries, "" for nothing
    const char *result;  // the server's result lines, null for none
    int want;
  } cases[] = {
      // No second argument: an empty line in its place.
      {3, "scan", "/spool/m1", nullptr, "*\r\n3\r\nscan\r\n/spool/m1\r\n\r\n*\r\n",
       "*\r\n3\r\n7\r\nend\r\n", 7},
      {0, "check", "/spool/m2", "d.test:id:a@d.test", "*\r\n0\r\ncheck\r\n/spool/m2\r\n"
       "d.test:id:a@d.test\r\n*\r\n", "*\r\n0\r\n-2\r\nend\r\n", -2},
      // A line break would make the rest of the call another call.
      {1, "scan\r\n*", "/spool/m3", nullptr, "", nullptr, 0},
      {1, "scan", "/spool/m4", "a\nb", "", nullptr, 0},
  };
  for (const Case &c : cases) {
    size_t before = peer.calls().size();
    auto call = std::async(std::launch::async,
                           [&c] { return plugin_call(c.slot, c.name, c.arg1, c.arg2); });
    if (*c.wire) {
      std::string wire = c.wire;
      ASSERT_TRUE(eventually([&] { return peer.calls().find(wire, before) != std::string::npos; },
                             3))
          << c.name << ": " << peer.calls().substr(before);
      peer.answer(c.result);
    }
    EXPECT_EQ(call.get(), c.want) << c.name;
    if (!*c.wire) EXPECT_EQ(peer.calls().find("/spool/m", before), std::string::npos) << c.name;
  }
}

TEST_F(PluginTest, IdleCallChannelIsKeptAlive) {
  size_t before = peer.calls().size();
  EXPECT_TRUE(eventually([&] { return peer.calls().find("**\r\n", before) != std::string::npos; },
                         12));
}

}  // namespace
