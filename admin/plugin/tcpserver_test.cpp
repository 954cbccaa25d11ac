// The forwarder's queue without a receiver: nothing is queued with the
// switch off, the queue stops at its bound (each dropped call logged), and
// an address that cannot be used is told in the log; at a receiver on
// loopback each call is one line.
#include "admin/plugin/plugin.h"
#include "admin/plugin/plugin_testing.h"
#include "admin/plugin/tcpserver.h"

#include "core/server_config.h"
#include "foundation/sys/log.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

namespace {

// The text of every file of the module's log under root.
std::string log_of(const std::string &root, int module) {
  std::string text;
  std::error_code ec;
  for (auto &e :
       std::filesystem::directory_iterator(root + "logs/" + log_module_name(module), ec)) {
    std::ifstream in(e.path(), std::ios::binary);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

struct TcpServerTest : ::testing::Test {
  std::shared_ptr<const ServerConfig> saved = server_config();
  std::string root;
  void SetUp() override {
    root = (std::filesystem::temp_directory_path() / "corvane-tcpserver-XXXXXX").string();
    ASSERT_NE(mkdtemp(root.data()), nullptr);
    root += "/";
    log_set_root(root.c_str());
    log_set_direct(1);
    for (int module : {LOG_MOD_SYSTEM, LOG_MOD_TCPSERVER})
      ASSERT_EQ(log_channel_open(log_channel_get(module)), 0);
  }
  // ip "" is nothing to connect to.
  void configure(bool enable, const char *tcpserver_ip = "", const char *plugin_ip = "") {
    auto config = std::make_shared<ServerConfig>(*saved);
    config->tcpserver.enable = enable;
    config->tcpserver.ip = tcpserver_ip;
    config->pluginserver.ip = plugin_ip;
    server_config_publish(config);
  }
  std::string log(int module) { return log_of(root, module); }
  void TearDown() override {
    tcpserver_service_stop();
    plugin_service_stop();
    server_config_publish(saved);
    for (int module : {LOG_MOD_SYSTEM, LOG_MOD_TCPSERVER})
      log_channel_close(log_channel_get(module));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

TEST_F(TcpServerTest, SwitchedOffQueuesNothing) {
  configure(false);
  EXPECT_EQ(tcpserver_service_start(), 0);
  EXPECT_EQ(tcpserver_push_call(0, "a@b.test\tnew\tf"), 0);
  EXPECT_EQ(tcpserver_queued(), 0);
}

TEST_F(TcpServerTest, TheQueueHasABound) {
  configure(true);
  ASSERT_EQ(tcpserver_service_start(), 0);
  for (int i = 0; i < TCPSERVER_QUEUE_LIMIT + 5; i++)
    EXPECT_EQ(tcpserver_push_call(1, ("a@b.test\tnew\tf" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(tcpserver_queued(), TCPSERVER_QUEUE_LIMIT);
  // Each call past the bound is dropped with a line naming it.
  std::string text = log(LOG_MOD_TCPSERVER);
  EXPECT_EQ(count_of(text, "dropped"), 5u) << text.substr(0, 2000);
  std::string last = std::to_string(TCPSERVER_QUEUE_LIMIT + 4);
  // (The log writes a TAB of a text as a blank.)
  EXPECT_NE(text.find("tcpserver call(1,a@b.test new f" + last + ") dropped"), std::string::npos);
  // Stopping drops what is left, and a push after the stop queues nothing.
  tcpserver_service_stop();
  EXPECT_EQ(tcpserver_queued(), 0);
  EXPECT_EQ(tcpserver_push_call(1, "x"), 0);
  EXPECT_EQ(tcpserver_queued(), 0);
}

// A receiver or plugin server named by something that is no IPv4 address
// is told in the log; an empty plugin address (the service off) is not.
TEST_F(TcpServerTest, UnusableAddressesAreLogged) {
  struct Case {
    const char *tcpserver_ip, *plugin_ip;
    size_t tcpserver_lines, plugin_lines;
  } cases[] = {{"localhost", "plugin.test", 1, 2}, {"", "", 1, 0}};
  for (const Case &c : cases) {
    configure(true, c.tcpserver_ip, c.plugin_ip);
    std::string before_tcp = log(LOG_MOD_TCPSERVER), before_sys = log(LOG_MOD_SYSTEM);
    ASSERT_EQ(tcpserver_service_start(), 0);
    ASSERT_EQ(plugin_service_start_slots(2), 0);
    EXPECT_EQ(tcpserver_push_call(0, "a@b.test\tnew\tf"), 0);
    EXPECT_EQ(plugin_call(0, "scan", "a", nullptr), 0);
    std::string tcp_line = std::string("no usable tcpserver address(") + c.tcpserver_ip + ")";
    const std::string plugin_line = "no usable plugin server address";
    auto told = [&] {
      return std::pair{count_of(log(LOG_MOD_TCPSERVER), tcp_line) - count_of(before_tcp, tcp_line),
                       count_of(log(LOG_MOD_SYSTEM), plugin_line) -
                           count_of(before_sys, plugin_line)};
    };
    // Both plugin threads end at once; the forwarder keeps trying.
    for (int i = 0; i < 200 && told() != std::pair{c.tcpserver_lines, c.plugin_lines}; i++)
      Sys_x_SleepMs(50);
    EXPECT_EQ(told(), (std::pair{c.tcpserver_lines, c.plugin_lines})) << c.tcpserver_ip;
    plugin_service_stop();
    tcpserver_service_stop();
  }
}

TEST_F(TcpServerTest, PluginCallsWithoutAServerGiveZeroAtOnce) {
  configure(false);
  EXPECT_EQ(plugin_call(0, "scan", "a", "b"), 0);  // not started
  ASSERT_EQ(plugin_service_start_slots(4), 0);
  for (int slot : {-1, 0, 3, 4}) EXPECT_EQ(plugin_call(slot, "scan", "a", nullptr), 0) << slot;
  EXPECT_EQ(plugin_call(0, "sc\r\nan", "a", nullptr), 0);
}

// A receiver on loopback: listens at once; accept() takes the forwarder's
// next connection, calls() reads its call lines (keep-alives left out).
struct LoopbackReceiver {
  int port = 0;
  SysSocket listener = plugin_test_listen(&port);
  SysSocket conn = SYS_INVALID_SOCKET;
  std::string pending;
  ~LoopbackReceiver() {
    drop();
    Sys_x_CloseSocket(listener);
  }
  bool accept() {
    drop();
    conn = Sys_x_AcceptTimeout(listener, nullptr, 15);
    return conn != SYS_INVALID_SOCKET;
  }
  void drop() {
    if (conn != SYS_INVALID_SOCKET) Sys_x_CloseSocket(conn);
    conn = SYS_INVALID_SOCKET;
    pending.clear();
  }
  // Reads until a keep-alive line came (at most 20 s).
  bool keepalive() {
    char buffer[512];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (pending.find("**\r\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      int n = Sys_x_RecvTimeout(conn, buffer, sizeof buffer, 10);
      if (n <= 0) return false;
      pending.append(buffer, size_t(n));
    }
    pending.erase(0, pending.find("**\r\n") + 4);
    return true;
  }
  // Up to count call lines (each with its CRLF), waiting at most 20 s.
  std::string calls(size_t count) {
    std::string got;
    char buffer[512];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count > 0 && std::chrono::steady_clock::now() < deadline) {
      for (size_t end; count > 0 && (end = pending.find("\r\n")) != std::string::npos;
           pending.erase(0, end + 2))
        if (pending.compare(0, end, "**") != 0) {
          got += pending.substr(0, end + 2);
          count--;
        }
      if (count == 0) break;
      int n = Sys_x_RecvTimeout(conn, buffer, sizeof buffer, 10);
      if (n <= 0) break;
      pending.append(buffer, size_t(n));
    }
    return got;
  }
};

struct TcpServerLoopbackTest : TcpServerTest {
  LoopbackReceiver receiver;
  void SetUp() override {
    TcpServerTest::SetUp();
    ASSERT_NE(receiver.port, 0);
    configure(true, "127.0.0.1");
    auto config = std::make_shared<ServerConfig>(*server_config());
    config->tcpserver.port = receiver.port;
    server_config_publish(config);
    ASSERT_EQ(tcpserver_service_start(), 0);
    ASSERT_TRUE(receiver.accept());
  }
};

// Each call reaches the receiver as one line "*<number>\t<text>"; a line
// break inside the text becomes a blank, so it cannot start another call.
TEST_F(TcpServerLoopbackTest, EachCallIsOneLine) {
  struct Case {
    int number;
    const char *text, *line;
  } cases[] = {{2, "u@d.test\tfar@x.test", "*2\tu@d.test\tfar@x.test"},
               {0, "u@d.test\tnew\ta\r\n*1\tb", "*0\tu@d.test\tnew\ta  *1\tb"},
               {1, "u@d.test\tnew\ta\nb", "*1\tu@d.test\tnew\ta b"}};
  std::string want;
  for (const Case &c : cases) {
    EXPECT_EQ(tcpserver_push_call(c.number, c.text), 0);
    want += std::string(c.line) + "\r\n";
  }
  EXPECT_EQ(receiver.calls(3), want);
}

// The receiver left: the call found it gone is kept and written first on
// the next connection, before the calls queued after it.
TEST_F(TcpServerLoopbackTest, AKeptCallGoesFirstAfterTheReconnect) {
  // The forwarder writes "**" when it has nothing to send; then it waits.
  ASSERT_TRUE(receiver.keepalive());
  receiver.drop();
  EXPECT_EQ(tcpserver_push_call(0, "a"), 0);
  const std::string failed = "fail to send command to remote tcpserver server";
  for (int i = 0; i < 200 && count_of(log(LOG_MOD_TCPSERVER), failed) == 0; i++) Sys_x_SleepMs(50);
  ASSERT_EQ(count_of(log(LOG_MOD_TCPSERVER), failed), 1u) << log(LOG_MOD_TCPSERVER);
  EXPECT_EQ(tcpserver_push_call(0, "b"), 0);
  EXPECT_EQ(tcpserver_push_call(0, "c"), 0);
  ASSERT_TRUE(receiver.accept());
  EXPECT_EQ(receiver.calls(3), "*0\ta\r\n*0\tb\r\n*0\tc\r\n");
}

}  // namespace
