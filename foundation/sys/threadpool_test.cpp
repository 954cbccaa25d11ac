/*
 * Drives the pool with jobs that the test holds and releases, then with an echo server over real
 * sockets, and finally checks the guarded block. The held jobs report through one global gate: a
 * test dispatches, waits for the start count, looks at the pool while workers are busy, and opens
 * the gate. The dispatch answer decides who frees the argument, the job when it was taken and the
 * caller otherwise. A worker becomes idle again only after its job has returned, so tests poll the
 * idle count instead of relying on the finish count.
 */
#include "foundation/sys/threadpool.h"

#include "foundation/sys/err.h"
#include "foundation/sys/gblock.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Jobs that block until the test opens a gate, counting starts and ends.
struct Gate {
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  std::atomic<bool> open{false};
};
// Global because a job is a plain function that gets nothing but its argument.
Gate g_gate;

void gated_job(void *argument) {
  auto *value = static_cast<int *>(argument);
  g_gate.started++;
  // Gives up after about 10 s, so a gate that is never opened cannot block the pool's shutdown for
  // good.
  for (int i = 0; i < 1000 && !g_gate.open.load(); ++i) Sys_x_SleepMs(10);
  delete value;
  // Counted after the delete, so a test that sees the finish knows the argument is gone.
  g_gate.finished++;
}

// The last read decides, so a count that arrives during the final sleep still succeeds.
bool wait_until(const std::atomic<int> &counter, int value, int ms = 5000) {
  for (int waited = 0; counter.load() < value && waited < ms; waited += 5) Sys_x_SleepMs(5);
  return counter.load() >= value;
}

struct PoolTest : ::testing::Test {
  ThreadPool pool;
  // The pool has no initial values and the gate outlives each test, so both are reset here.
  void SetUp() override {
    threadpool_clear(&pool);
    g_gate.started = 0;
    g_gate.finished = 0;
    g_gate.open = false;
  }
  // The gate opens first because destroy waits for running jobs. A pool that was never started has
  // a null mutex, and destroy returns at once.
  void TearDown() override {
    g_gate.open = true;
    threadpool_destroy(&pool);
  }
};

TEST_F(PoolTest, BusyPoolAnswersTwoAndKeepsTheArgumentWithTheCaller) {
  ASSERT_EQ(threadpool_init(&pool, 2, gated_job), 0);
  EXPECT_EQ(threadpool_dispatch(&pool, new int(1)), THREADPOOL_TAKEN);
  EXPECT_EQ(threadpool_dispatch(&pool, new int(2)), THREADPOOL_TAKEN);
  ASSERT_TRUE(wait_until(g_gate.started, 2));
  int *refused = new int(3);
  // Each dispatch took its worker off the idle list, so with two workers the third finds the list
  // empty.
  EXPECT_EQ(threadpool_dispatch(&pool, refused), THREADPOOL_NO_WORKER);
  delete refused;  // still ours after a refusal

  g_gate.open = true;
  ASSERT_TRUE(wait_until(g_gate.finished, 2));
  // The finish is counted inside the job, before the worker rejoins the idle list; dispatching
  // right away could still be refused.
  for (int i = 0; i < 200 && threadpool_idle_count(&pool) < 1; ++i) Sys_x_SleepMs(5);
  EXPECT_EQ(threadpool_dispatch(&pool, new int(4)), THREADPOOL_TAKEN);
  EXPECT_TRUE(wait_until(g_gate.finished, 3));
}

TEST_F(PoolTest, UnstartedPoolRefuses) {
  int value = 0;
  // A stack address will do here, because a refused argument never reaches a job that would delete
  // it.
  EXPECT_EQ(threadpool_dispatch(&pool, &value), THREADPOOL_NO_WORKER);
  EXPECT_EQ(threadpool_resize(&pool, 4), 0);
  EXPECT_EQ(pool.count, 0);
}

TEST_F(PoolTest, DefaultCountAndResizes) {
  ASSERT_EQ(threadpool_init(&pool, 0, gated_job), 0);
  EXPECT_EQ(pool.count, 32);
  EXPECT_EQ(threadpool_idle_count(&pool), 32);
  EXPECT_EQ(threadpool_resize(&pool, -5), 0);  // -5 means 32: unchanged
  EXPECT_EQ(pool.count, 32);
  EXPECT_EQ(threadpool_resize(&pool, 8), 0);
  EXPECT_EQ(pool.count, 8);
  // New workers are listed as idle when they are built, so the count is right even before their
  // threads have run.
  EXPECT_EQ(threadpool_idle_count(&pool), 8);
  EXPECT_EQ(threadpool_resize(&pool, 32), 0);
  EXPECT_EQ(pool.count, 32);
  EXPECT_EQ(threadpool_idle_count(&pool), 32);
}

TEST_F(PoolTest, ResizeLetsRunningJobsFinishAndServesAtOnce) {
  ASSERT_EQ(threadpool_init(&pool, 4, gated_job), 0);
  ASSERT_EQ(threadpool_dispatch(&pool, new int(1)), THREADPOOL_TAKEN);
  ASSERT_EQ(threadpool_dispatch(&pool, new int(2)), THREADPOOL_TAKEN);
  ASSERT_TRUE(wait_until(g_gate.started, 2));

  std::atomic<int> resized{0};
  // Resize returns only once the old jobs are done, and the gate is still shut, so calling it on
  // this thread would stall the test.
  std::thread resizer([&] {
    EXPECT_EQ(threadpool_resize(&pool, 8), 0);
    resized = 1;
  });
  // While the old jobs run, the new workers already take work.
  for (int i = 0; i < 200 && threadpool_idle_count(&pool) < 8; ++i) Sys_x_SleepMs(5);
  // Only the new list can reach 8, as the old one had two idle workers left of four.
  EXPECT_EQ(threadpool_idle_count(&pool), 8);
  EXPECT_EQ(threadpool_dispatch(&pool, new int(3)), THREADPOOL_TAKEN);
  ASSERT_TRUE(wait_until(g_gate.started, 3));
  Sys_x_SleepMs(50);
  EXPECT_EQ(resized.load(), 0);  // waits for the old workers' jobs
  EXPECT_EQ(g_gate.finished.load(), 0);

  g_gate.open = true;
  resizer.join();
  EXPECT_TRUE(wait_until(g_gate.finished, 3));
  // Old workers did not rejoin the new pool.
  for (int i = 0; i < 200 && threadpool_idle_count(&pool) < 8; ++i) Sys_x_SleepMs(5);
  // The third job's worker returns, making 8; the two old ones were marked to stop, or there would
  // be 10.
  EXPECT_EQ(threadpool_idle_count(&pool), 8);
  EXPECT_EQ(pool.count, 8);
}

TEST_F(PoolTest, DestroyIsSkippedWhileTheServerStops) {
  ASSERT_EQ(threadpool_init(&pool, 2, gated_job), 0);
  threadpool_set_stop_query([] { return 1; });
  threadpool_destroy(&pool);
  EXPECT_EQ(threadpool_idle_count(&pool), 2);
  // The query is process-wide. Left in place, it would make TearDown skip the destroy and keep the
  // workers alive.
  threadpool_set_stop_query(nullptr);
}

// Echo server on a pool: every accepted connection is one job; a connection
// beyond the worker count is refused at once with the pool's answer.
struct EchoJob {
  // Whoever ends up with the job closes this socket: echo_job after a taken dispatch, the acceptor
  // after a refusal.
  SysSocket socket;
};

void echo_job(void *argument) {
  auto *job = static_cast<EchoJob *>(argument);
  char buffer[256];
  for (;;) {
    int n = Sys_x_RecvTimeout(job->socket, buffer, sizeof buffer, 10);
    // A closed peer, a failed or empty receive, or a short send ends the job and frees the worker.
    if (n <= 0 || Sys_x_SendAll(job->socket, buffer, n, 5) != n) break;
  }
  Sys_x_CloseSocket(job->socket);
  delete job;
}

TEST_F(PoolTest, EchoServerServes200ClientsAndRefusesTheNext) {
  constexpr int kClients = 200;
  ASSERT_EQ(threadpool_init(&pool, kClients, echo_job), 0);
  SysSocket listen[1];
  int count = 0;
  NetListenEntry entry{Sys_x_InetAddr("127.0.0.1"), 0};
  ASSERT_EQ(net_listen(1, &entry, 0, 256, listen, &count), 0);
  SysSockAddr address;
  ASSERT_EQ(Sys_x_GetLocalAddr(listen[0], &address), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> refused{0};
  std::thread acceptor([&] {
    while (!stop) {
      SysSocket accepted[1];
      int n = 0;
      // A round without a connection goes back to look at stop again.
      if (net_accept_any(listen, 1, accepted, &n, 1) != 0 || n == 0) continue;
      auto *job = new EchoJob{accepted[0]};
      int rc = threadpool_dispatch(&pool, job);
      if (rc != THREADPOOL_TAKEN) {
        if (rc == THREADPOOL_NO_WORKER) refused++;
        (void)Sys_x_SendAll(job->socket, "busy\r\n", 6, 1);
        Sys_x_CloseSocket(job->socket);
        delete job;
      }
    }
  });

  std::vector<SysSocket> clients;
  int echoed = 0;
  for (int i = 0; i < kClients; ++i) {
    SysSocket c = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    ASSERT_EQ(Sys_x_ConnectTimeout(c, &address, 5), 0);
    clients.push_back(c);
  }
  for (SysSocket c : clients) {
    char reply[8] = {};
    if (Sys_x_SendAll(c, "ping", 4, 5) == 4 && Sys_x_RecvFull(c, reply, 4, 5) == 4 &&
        memcmp(reply, "ping", 4) == 0)
      ++echoed;
  }
  // The clients stay open after their echo, so all 200 workers are now held and the next
  // connection must be refused.
  EXPECT_EQ(echoed, kClients);

  SysSocket extra = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
  ASSERT_EQ(Sys_x_ConnectTimeout(extra, &address, 5), 0);
  // Zeroed and longer than the six bytes received, so the text ends in a null for the string
  // comparison.
  char reply[8] = {};
  EXPECT_EQ(Sys_x_RecvFull(extra, reply, 6, 5), 6);
  EXPECT_STREQ(reply, "busy\r\n");
  EXPECT_EQ(refused.load(), 1);
  Sys_x_CloseSocket(extra);

  // Closing the clients ends the jobs' receives, which lets TearDown finish. The listener closes
  // only after the acceptor, which uses it, has been joined.
  for (SysSocket c : clients) Sys_x_CloseSocket(c);
  stop = true;
  acceptor.join();
  Sys_x_CloseSocket(listen[0]);
}

TEST(GuardedBlock, ZeroedAndGuarded) {
  GuardedBlock *block = gblock_new(64);
  ASSERT_NE(block, nullptr);
  auto *data = static_cast<unsigned char *>(gblock_lock(block));
  ASSERT_NE(data, nullptr);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(data[i], 0);
  data[0] |= 1;  // the stop bit
  // Must come before the reader is joined, or the reader would wait for the lock and the join for
  // the reader.
  gblock_unlock(block);

  std::atomic<int> seen{0};
  std::thread reader([&] {
    auto *d = static_cast<unsigned char *>(gblock_lock(block));
    seen = d[0] & 1;
    gblock_unlock(block);
  });
  reader.join();
  EXPECT_EQ(seen.load(), 1);
  gblock_free(block);
  gblock_free(nullptr);
  EXPECT_EQ(gblock_lock(nullptr), nullptr);
}

}  // namespace
