// The forwarder's queue without a receiver: nothing is queued with the
// switch off, the queue stops at its bound, and a call is one line.
#include "admin/plugin/plugin.h"
#include "admin/plugin/tcpserver.h"

#include "core/server_config.h"
#include "foundation/sys/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

struct TcpServerTest : ::testing::Test {
  std::shared_ptr<const ServerConfig> saved = server_config();
  void configure(bool enable) {
    auto config = std::make_shared<ServerConfig>(*saved);
    config->tcpserver.enable = enable;
    config->tcpserver.ip = "";  // nothing to connect to
    config->pluginserver.ip = "";
    server_config_publish(config);
  }
  void TearDown() override {
    tcpserver_service_stop();
    plugin_service_stop();
    server_config_publish(saved);
  }
};

TEST_F(TcpServerTest, SwitchedOffQueuesNothing) {
  configure(false);
  EXPECT_EQ(tcpserver_service_start(), 0);
  EXPECT_EQ(tcpserver_push_call(0, "a@b.test\tnew\tf"), 0);
  EXPECT_EQ(tcpserver_queued(), 0);
}

// The text of every file of the module's log under root.
std::string log_of(const std::string &root, int module) {
  std::string text;
  for (auto &e : std::filesystem::directory_iterator(root + "logs/" + log_module_name(module))) {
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

TEST_F(TcpServerTest, TheQueueHasABound) {
  std::string root = (std::filesystem::temp_directory_path() / "corvane-tcpserver-XXXXXX").string();
  ASSERT_NE(mkdtemp(root.data()), nullptr);
  root += "/";
  log_set_root(root.c_str());
  log_set_direct(1);
  LogChannel *channel = log_channel_get(LOG_MOD_TCPSERVER);
  ASSERT_EQ(log_channel_open(channel), 0);
  configure(true);
  ASSERT_EQ(tcpserver_service_start(), 0);
  for (int i = 0; i < TCPSERVER_QUEUE_LIMIT + 5; i++)
    EXPECT_EQ(tcpserver_push_call(1, ("a@b.test\tnew\tf" + std::to_string(i)).c_str()), 0);
  EXPECT_EQ(tcpserver_queued(), TCPSERVER_QUEUE_LIMIT);
  // Each call past the bound is dropped with a line naming it.
  std::string log = log_of(root, LOG_MOD_TCPSERVER);
  EXPECT_EQ(count_of(log, "dropped"), 5u) << log.substr(0, 2000);
  std::string last = std::to_string(TCPSERVER_QUEUE_LIMIT + 4);
  // (The log writes a TAB of a text as a blank.)
  EXPECT_NE(log.find("tcpserver call(1,a@b.test new f" + last + ") dropped"), std::string::npos);
  log_channel_close(channel);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // Stopping drops what is left, and a push after the stop queues nothing.
  tcpserver_service_stop();
  EXPECT_EQ(tcpserver_queued(), 0);
  EXPECT_EQ(tcpserver_push_call(1, "x"), 0);
  EXPECT_EQ(tcpserver_queued(), 0);
}

TEST_F(TcpServerTest, PluginCallsWithoutAServerGiveZeroAtOnce) {
  configure(false);
  EXPECT_EQ(plugin_call(0, "scan", "a", "b"), 0);  // not started
  ASSERT_EQ(plugin_service_start_slots(4), 0);
  for (int slot : {-1, 0, 3, 4}) EXPECT_EQ(plugin_call(slot, "scan", "a", nullptr), 0) << slot;
  EXPECT_EQ(plugin_call(0, "sc\r\nan", "a", nullptr), 0);
}

}  // namespace
