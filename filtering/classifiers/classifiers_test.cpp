// The QZSpamCheck and Commtouch clients against scripted peers on loopback.
#include "filtering/classifiers/commtouch.h"
#include "filtering/classifiers/qzspamcheck.h"

#include "core/server_config.h"
#include "filtering/http/http_testing.h"
#include "foundation/sys/sys_x_sock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A datagram peer: answers the n-th datagram with answers[n] ("" : silence).
class FakeUdp {
 public:
  // Port 0 lets the system choose a free port, which is read back for port(). The bound address is
  // kept because the destructor sends to it, and it must be set before the thread starts. The
  // thread gives up after 50 receives even if nobody stops it.
  explicit FakeUdp(std::vector<std::string> answers) : answers_(std::move(answers)) {
    s_ = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_DGRAM, 0);
    SysSockAddr any{}, bound{};
    Sys_x_MakeSockAddr(&any, SYS_AF_INET, Sys_x_InetAddr("127.0.0.1"), 0);
    (void)Sys_x_Bind(s_, &any);
    (void)Sys_x_GetLocalAddr(s_, &bound);
    self_ = bound;
    port_ = Sys_x_SockAddrPort(&bound);
    thread_ = std::thread([this] {
      for (int i = 0; i < 50 && !stop_; i++) {
        char buffer[2048];
        SysSockAddr from{};
        int n = Sys_x_RecvFromTimeout(s_, &from, buffer, sizeof buffer, 1);
        // The stop flag is looked at again after the wait, so the destructor's own wake-up
        // datagram is not recorded as a request.
        if (n <= 0 || stop_) continue;
        std::string answer;
        {
          std::lock_guard<std::mutex> hold(lock_);
          // The index is the number of datagrams recorded before this one: with answers {"", "",
          // "x"} the third datagram gets "x". Datagrams beyond the list get silence.
          answer = got_.size() < answers_.size() ? answers_[got_.size()] : "";
          got_.emplace_back(buffer, size_t(n));
        }
        if (!answer.empty()) (void)Sys_x_SendTo(s_, &from, answer.data(), int(answer.size()));
      }
    });
  }
  ~FakeUdp() {
    // The flag has to be set before the wake-up datagram goes out, or the thread could record it
    // and wait again. The socket is closed only after the join, when the thread no longer uses it.
    stop_ = true;
    (void)Sys_x_SendTo(s_, &self_, "x", 1);  // ends the receive wait at once
    thread_.join();
    Sys_x_CloseSocket(s_);
  }
  int port() const { return port_; }
  std::vector<std::string> got() {
    std::lock_guard<std::mutex> hold(lock_);
    return got_;
  }

 private:
  SysSocket s_;
  SysSockAddr self_{};
  int port_ = 0;
  std::vector<std::string> answers_;
  std::vector<std::string> got_;
  std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Keeps the configuration found at the start and puts it back after each test, together with the
// default QZSpamCheck timeout, so published settings do not leak into later tests.
class ClassifierTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = server_config(); }
  void TearDown() override {
    server_config_publish(saved_);
    qzspamcheck_set_timeout(0);
  }
  // Each call copies the saved configuration, not the one published last, so a test case starts
  // without the settings of the case before it.
  std::shared_ptr<ServerConfig> config() { return std::make_shared<ServerConfig>(*saved_); }
  std::shared_ptr<const ServerConfig> saved_;
};

TEST_F(ClassifierTest, QzSpamCheckAnswers) {
  const std::string request = "url:a.test;b.test;\nemail:x@y.test;\n";
  struct {
    const char *name;
    std::vector<std::string> answers;
    float score;
    std::string result;
    size_t sent;
  } cases[] = {
      {"spam with detail", {"2.5\nurl a.test\nsecond line\n"}, 2.5f, "url a.test\nsecond line\n", 1},
      {"clean", {"0\nnothing\n"}, 0, "", 1},
      {"no line end", {"3.5"}, 0, "", 1},
      {"answer on the third try", {"", "", "1.5\nlate\n"}, 1.5f, "late\n", 3},
      {"silent peer", {"", "", ""}, 0, "", 3},
  };
  // With one-second waits the silent peer costs about 3 seconds for its three rounds; the default
  // of 10 would make it 30.
  qzspamcheck_set_timeout(1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    FakeUdp peer(c.answers);
    auto cfg = config();
    cfg->as.qzspamcheck_server = "127.0.0.1";
    cfg->as.qzspamcheck_port = peer.port();
    server_config_publish(cfg);
    std::string result;
    EXPECT_EQ(qzspamcheck_query(request.c_str(), &result), c.score);
    EXPECT_EQ(result, c.result);
    // The peer records a datagram before it answers, so an answered query is already in the list
    // here. "no line end" expects one datagram: a malformed answer ends the query, and only a
    // missing one is asked for again.
    std::vector<std::string> got = peer.got();
    EXPECT_EQ(got.size(), c.sent);
    for (const std::string &g : got) EXPECT_EQ(g, request);  // the bytes, no NUL
  }
  // A null request returns before the configuration is read, so no peer is needed.
  EXPECT_EQ(qzspamcheck_query(nullptr, nullptr), 0);
}

TEST_F(ClassifierTest, CommtouchReplies) {
  FakeHttpServer daemon;
  const std::string ok_head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n";
  struct {
    const char *name;
    std::string reply;
    int rc;
    // -7 is none of the configured scores, so finding it afterwards shows that the call did not
    // write to the score.
    float score;  // -7: untouched
  } cases[] = {
      {"second flag", ok_head + "X-CTCH-RefID: 1\r\n x-ctch-spam : Bulk \r\n", 0, 2.0f},
      {"first flag wins", ok_head + "X-CTCH-Spam: confirmed\r\n", 0, 4.0f},
      {"no flag matches", ok_head + "X-CTCH-Spam: Unknown\r\n", 0, -7},
      {"flag only in the headers", "HTTP/1.0 200 OK\r\nX-CTCH-Spam: bulk\r\n\r\nnothing\r\n", 0, -7},
      {"server error", "HTTP/1.0 500 Oops\r\n\r\nX-CTCH-Spam: bulk\r\n", -1, -7},
      {"other protocol version", "HTTP/1.1 200 OK\r\n\r\nX-CTCH-Spam: bulk\r\n", -1, -7},
  };
  auto cfg = config();
  cfg->as.commtouch_enable = true;
  cfg->as.commtouch_server = "127.0.0.1";
  cfg->as.commtouch_host_ip = "10.0.0.9";
  cfg->as.commtouch_port = daemon.port();
  cfg->as.commtouch_timeout = 5;
  // The flags differ in case from the replies on purpose: "Bulk" has to match "bulk" and give 2,
  // "confirmed" has to match "CONFIRMED" and give 4.
  cfg->as.commtouch_spam_flag_1 = "CONFIRMED";
  cfg->as.commtouch_spam_score_1 = 4;
  cfg->as.commtouch_spam_flag_2 = "bulk";
  cfg->as.commtouch_spam_score_2 = 2;
  server_config_publish(cfg);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before each case, so that the request check after the loop sees the last case's
    // request alone.
    daemon.reset();
    daemon.set("/ctasd/ClassifyMessage_File", c.reply);
    float score = -7;
    EXPECT_EQ(commtouch_classify("/spool/m1.eml", "a@b.test", "192.0.2.1", &score), c.rc);
    EXPECT_EQ(score, c.score);
  }
  // The expected Content-Length is computed from this text, so a change to the body lines needs an
  // edit only here.
  const std::string body =
      "X-CTCH-PVer: 0000001\r\nX-CTCH-SenderIP: 192.0.2.1\r\nX-CTCH-MailFrom: a@b.test\r\n"
      "X-CTCH-FileName: /spool/m1.eml\r\n";
  ASSERT_EQ(daemon.requests().size(), 1u);
  EXPECT_EQ(daemon.requests()[0],
            "POST /ctasd/ClassifyMessage_File HTTP/1.0\r\nHost:10.0.0.9\r\nAccept-Language: "
            "en-us\r\nAccept: */*\r\nContent-Length:" + std::to_string(body.size()) +
                "\r\nUser-Agent: Commtouch HTTP Client\r\n\r\n" + body);
  // Nothing is sent without a path; nothing works when disabled.
  daemon.reset();
  // The path is tested before the switch and the connection, hence 0 here but -1 for the disabled
  // client below.
  EXPECT_EQ(commtouch_classify(nullptr, "a@b.test", "192.0.2.1", nullptr), 0);
  cfg->as.commtouch_enable = false;
  server_config_publish(cfg);
  EXPECT_EQ(commtouch_classify("/spool/m1.eml", nullptr, nullptr, nullptr), -1);
  EXPECT_TRUE(daemon.requests().empty());
}

// A daemon that refuses the connection and one that takes the request but
// never answers: both fail (-1), the second after AS_COMMTOUCH_TIMEOUT.
TEST_F(ClassifierTest, CommtouchUnreachable) {
  int refusing = 0, silent = 0;
  SysSocket closed = loopback_socket(&refusing, false);
  // The system completes the connection from the listen queue without an accept, so connecting and
  // sending succeed and the failure comes from waiting for the status line. Both sockets stay open
  // until the loop is over, which keeps their ports taken.
  SysSocket mute = loopback_socket(&silent);  // listens, never accepts
  for (int port : {refusing, silent}) {
    SCOPED_TRACE(port == refusing ? "refused" : "silent");
    auto cfg = config();
    cfg->as.commtouch_enable = true;
    cfg->as.commtouch_server = "127.0.0.1";
    cfg->as.commtouch_port = port;
    cfg->as.commtouch_timeout = 1;
    cfg->as.commtouch_spam_flag_1 = "bulk";
    cfg->as.commtouch_spam_score_1 = 5;
    server_config_publish(cfg);
    float score = -7;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(commtouch_classify("/spool/m1.eml", "a@b.test", "192.0.2.1", &score), -1);
    EXPECT_EQ(score, -7);
    // The one-second timeout applies to each step separately, so the limit leaves room for several
    // steps and a slow machine. It is still far below the 60 seconds used when no timeout is
    // configured.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  }
  Sys_x_CloseSocket(closed);
  Sys_x_CloseSocket(mute);
}

}  // namespace
