// The forwarder's queue without a receiver: nothing is queued with the
// switch off, the queue stops at its bound, and a call is one line.
#include "admin/plugin/plugin.h"
#include "admin/plugin/tcpserver.h"

#include "core/server_config.h"

#include <gtest/gtest.h>

#include <memory>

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

TEST_F(TcpServerTest, TheQueueHasABound) {
  configure(true);
  ASSERT_EQ(tcpserver_service_start(), 0);
  for (int i = 0; i < TCPSERVER_QUEUE_LIMIT + 5; i++)
    EXPECT_EQ(tcpserver_push_call(1, "a@b.test\tnew\tf"), 0);
  EXPECT_EQ(tcpserver_queued(), TCPSERVER_QUEUE_LIMIT);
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
