// The poller over socket pairs: which socket is handed over, in what state
// it comes back, a close asked for while a worker holds it, and a pool with
// no free worker.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "foundation/sys/sys_x.h"
#include "xmpp/poll/sockpoll.h"

namespace {

struct Seen {
  std::mutex mutex;
  std::condition_variable changed;
  std::multiset<SysSocket> sockets;
  std::atomic<bool> hold{false};  // workers wait while set
  std::atomic<int> holding{0};
};
Seen *g_seen = nullptr;

void on_read(PolledSocket *entry) {
  char buffer[64];
  int n = Sys_x_Recv(entry->socket, buffer, sizeof buffer);
  std::unique_lock<std::mutex> lock(g_seen->mutex);
  if (n > 0) g_seen->sockets.insert(entry->socket);
  if (n == 0) sockpoll_mark_close(entry->poller, entry->socket);  // the peer closed
  g_seen->changed.notify_all();
  g_seen->holding++;
  g_seen->changed.wait_for(lock, std::chrono::seconds(10), [] { return !g_seen->hold.load(); });
  g_seen->holding--;
}

template <class Pred>
bool wait_for(Pred pred) {
  std::unique_lock<std::mutex> lock(g_seen->mutex);
  return g_seen->changed.wait_for(lock, std::chrono::seconds(5), pred);
}

bool wait_count(SocketPoller *poller, int count) {
  for (int i = 0; i < 500; ++i) {
    if (sockpoll_count(poller) == count) return true;
    Sys_x_SleepMs(10);
  }
  return false;
}

class SockPollTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_seen = &seen;
    poller = sockpoll_construct();
    ASSERT_NE(poller, nullptr);
  }
  void TearDown() override {
    seen.hold.store(false);
    seen.changed.notify_all();
    sockpoll_destroy(poller);  // closes the poller's ends
    for (SysSocket s : peers) Sys_x_CloseSocket(s);
    g_seen = nullptr;
  }
  // n new pairs; the poller watches one end of each, peers[i] is the other.
  void add_pairs(int n) {
    for (int i = 0; i < n; ++i) {
      SysSocket pair[2];
      ASSERT_EQ(Sys_x_SocketPair(pair), 0);
      ASSERT_EQ(sockpoll_add(poller, pair[0]), 0);
      watched.push_back(pair[0]);
      peers.push_back(pair[1]);
    }
  }
  Seen seen;
  SocketPoller *poller = nullptr;
  std::vector<SysSocket> watched, peers;
};

TEST_F(SockPollTest, OnlyTheReadableSocketsOfManyAreHandedOver) {
  ASSERT_EQ(sockpoll_start(poller, 4, on_read), 0);
  add_pairs(70);
  // Past the first 64 too, and more than one in a pass.
  for (int i : {65, 66, 69, 0}) ASSERT_EQ(Sys_x_Send(peers[size_t(i)], "x", 1), 1);
  ASSERT_TRUE(wait_for([&] { return seen.sockets.size() == 4; }));
  EXPECT_EQ(seen.sockets, (std::multiset<SysSocket>{watched[65], watched[66], watched[69],
                                                     watched[0]}));
  // Given back idle, each is handed over again on its next data.
  ASSERT_EQ(Sys_x_Send(peers[66], "y", 1), 1);
  ASSERT_TRUE(wait_for([&] { return seen.sockets.count(watched[66]) == 2; }));
  EXPECT_EQ(sockpoll_count(poller), 70);
  // Every socket is given back once its worker is done with it.
  bool idle = false;
  for (int i = 0; i < 500 && !(idle = sockpoll_busy_count(poller) == 0); ++i) Sys_x_SleepMs(10);
  EXPECT_TRUE(idle);
}

TEST_F(SockPollTest, CloseWhileBusyHappensWhenTheWorkerGivesItBack) {
  ASSERT_EQ(sockpoll_start(poller, 2, on_read), 0);
  add_pairs(2);
  seen.hold.store(true);
  ASSERT_EQ(Sys_x_Send(peers[0], "x", 1), 1);
  ASSERT_TRUE(wait_for([&] { return seen.holding == 1; }));
  sockpoll_mark_close(poller, watched[0]);
  Sys_x_SleepMs(50);
  EXPECT_EQ(sockpoll_count(poller), 2);  // still held: not closed under the worker
  EXPECT_EQ(sockpoll_busy_count(poller), 1);
  seen.hold.store(false);
  seen.changed.notify_all();
  ASSERT_TRUE(wait_count(poller, 1));
  // The peer sees its end closed.
  char c;
  EXPECT_EQ(Sys_x_RecvTimeout(peers[0], &c, 1, 2), 0);
  sockpoll_mark_close(poller, 12345);  // unknown: ignored
  // A peer that closes is handed over, read as 0 and closed.
  Sys_x_CloseSocket(peers[1]);
  peers[1] = SYS_INVALID_SOCKET;
  EXPECT_TRUE(wait_count(poller, 0));
}

TEST_F(SockPollTest, NoFreeWorkerLeavesTheSocketForALaterPass) {
  ASSERT_EQ(sockpoll_start(poller, 1, on_read), 0);
  add_pairs(2);
  seen.hold.store(true);
  ASSERT_EQ(Sys_x_Send(peers[0], "x", 1), 1);
  ASSERT_TRUE(wait_for([&] { return seen.holding == 1; }));
  ASSERT_EQ(Sys_x_Send(peers[1], "y", 1), 1);
  Sys_x_SleepMs(100);  // offered and refused a few times meanwhile
  EXPECT_EQ(seen.sockets.count(watched[1]), 0u);
  seen.hold.store(false);
  seen.changed.notify_all();
  EXPECT_TRUE(wait_for([&] { return seen.sockets.count(watched[1]) == 1; }));
}

TEST_F(SockPollTest, SocketsAddedBeforeTheStartAreWatchedAndFreedUnstarted) {
  add_pairs(3);
  EXPECT_EQ(sockpoll_count(poller), 3);
  ASSERT_EQ(sockpoll_start(poller, 1, on_read), 0);
  ASSERT_EQ(Sys_x_Send(peers[2], "x", 1), 1);
  EXPECT_TRUE(wait_for([&] { return seen.sockets.count(watched[2]) == 1; }));
  sockpoll_stop(poller);
  ASSERT_EQ(sockpoll_start(poller, 1, on_read), 0);  // once more after a stop
  ASSERT_EQ(Sys_x_Send(peers[1], "x", 1), 1);
  EXPECT_TRUE(wait_for([&] { return seen.sockets.count(watched[1]) == 1; }));
}

}  // namespace
