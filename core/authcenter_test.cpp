#include "core/authcenter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/dir_testing.h"
#include "core/domain.h"
#include "core/server_config.h"
#include "core/user.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"

namespace {

// An auth centre on 127.0.0.1 that answers every connection with the next
// scripted reply (the last one again when they run out) and keeps what each
// request sent.
class FakeCentre {
 public:
  explicit FakeCentre(std::vector<std::string> replies) : replies_(std::move(replies)) {
    listener_ = Sys_x_CreateSocket(SYS_AF_INET, SYS_SOCK_STREAM, 0);
    SysSockAddr any{};
    EXPECT_EQ(Sys_x_MakeSockAddrText(&any, "127.0.0.1", 0), 0);
    EXPECT_EQ(Sys_x_Bind(listener_, &any), 0);
    EXPECT_EQ(Sys_x_Listen(listener_, 8), 0);
    SysSockAddr bound{};
    EXPECT_EQ(Sys_x_GetLocalAddr(listener_, &bound), 0);
    port_ = Sys_x_SockAddrPort(&bound);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeCentre() {
    stop_ = true;
    thread_.join();
    Sys_x_CloseSocket(listener_);
  }
  int port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    size_t next = 0;
    while (!stop_) {
      SysSocket s = Sys_x_AcceptTimeout(listener_, nullptr, 1);
      if (s == SYS_INVALID_SOCKET) continue;
      std::string got;
      char buffer[4096];
      // The request: its head, then Content-Length bytes.
      for (;;) {
        int n = Sys_x_RecvTimeout(s, buffer, sizeof buffer, 2);
        if (n <= 0) break;
        got.append(buffer, size_t(n));
        size_t head = got.find("\r\n\r\n");
        size_t at = got.find("Content-Length: ");
        if (head != std::string::npos && at != std::string::npos &&
            got.size() >= head + 4 + size_t(std::atoi(got.c_str() + at + 16)))
          break;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(got);
      }
      const std::string &reply = replies_[std::min(next++, replies_.size() - 1)];
      (void)Sys_x_SendAll(s, reply.data(), int(reply.size()), 2);
      Sys_x_CloseSocket(s);
    }
  }
  std::vector<std::string> replies_;
  SysSocket listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string ok(const std::string &body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

class AuthCentre : public DirTest {
 protected:
  void use(const FakeCentre &centre) {
    configure([&](ServerConfig &c) {
      c.general.user_auth_type = CONFIG_AUTH_AUTHCENTER;
      c.authcenter.host = "127.0.0.1";
      c.authcenter.port = centre.port();
      c.authcenter.user = "acuser";
      c.authcenter.password = "acpw";
    });
  }
};

TEST_F(AuthCentre, RepliesAndTheirResults) {
  const struct {
    const char *name;
    std::string reply;
    int code;
    const char *document;
  } cases[] = {
      {"code and document", ok("0\r\n<user>\r\n..dotted\r\n</user>\r\n.\r\n"), 0,
       "<user>\r\n.dotted\r\n</user>"},
      {"code alone", ok("0\r\n.\r\n"), 0, ""},
      {"another code", ok("7\r\n.\r\n"), 7, ""},
      {"not 200", "HTTP/1.1 404 Not Found\r\n\r\n0\r\n.\r\n", -1, ""},
      {"not HTTP/1.1", "HTTP/1.0 200 OK\r\n\r\n0\r\n.\r\n", -1, ""},
      {"cut short", ok("0\r\n<user>\r\n"), -1, ""},
      {"empty body", ok(".\r\n"), -1, ""},
      {"code not a number", ok("zero\r\n.\r\n"), -1, ""},
  };
  for (const auto &c : cases) {
    FakeCentre centre({c.reply});
    use(centre);
    std::string out = "stale";
    EXPECT_EQ(authcenter_call(authcenter_body("getdomains", {}), &out), c.code) << c.name;
    EXPECT_EQ(out, c.document) << c.name;
  }
}

TEST_F(AuthCentre, ExactRequestBytesAndNoLineBreaksInValues) {
  FakeCentre centre({ok("0\r\n<user><general><username>ann</username></general></user>\r\n.\r\n")});
  use(centre);
  char *text = authcenter_get_user("d.test", "ann");
  ASSERT_NE(text, nullptr);
  Sys_x_Free(text);
  std::string body = "method:getuser\r\nloginusername:acuser\r\nloginpassword:acpw\r\n"
                     "domain:d.test\r\nusername:ann\r\n";
  ASSERT_EQ(centre.requests().size(), 1u);
  EXPECT_EQ(centre.requests()[0], "AC http://127.0.0.1:" + std::to_string(centre.port()) +
                                      "/ HTTP/1.1\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_TRUE(authcenter_check_password("d.test", "ann", "pw"));
  EXPECT_NE(centre.requests()[1].find("method:checkpassword\r\nloginusername:acuser\r\n"
                                      "loginpassword:acpw\r\nusername:ann\r\ndomain:d.test\r\n"
                                      "password:pw\r\n"),
            std::string::npos);
  // A value with a line break would add request lines: nothing is sent.
  EXPECT_FALSE(authcenter_check_password("d.test", "ann", "pw\r\nmethod:getdomains"));
  EXPECT_EQ(authcenter_get_user("d.test", "ann\nx"), nullptr);
  EXPECT_EQ(centre.requests().size(), 2u);
}

TEST_F(AuthCentre, FailedLookupsAreRetriedOnlyForUsersWithAHome) {
  FakeCentre centre({"HTTP/1.1 500 Oops\r\n\r\n"});
  use(centre);
  EXPECT_EQ(authcenter_get_user("d.test", "nohome"), nullptr);
  EXPECT_EQ(centre.requests().size(), 1u);
  make_dirs("store/d.test/withhome");
  EXPECT_EQ(authcenter_get_user("d.test", "withhome"), nullptr);
  EXPECT_EQ(centre.requests().size(), 5u);
}

TEST_F(AuthCentre, DomainListComesFromTheCentre) {
  FakeCentre centre({ok("0\r\n<domains><domain NAME=\"far.test\" STATE=\"1\"/></domains>\r\n.\r\n"),
                     ok("0\r\nnot xml <\r\n.\r\n")});
  use(centre);
  DomainTable *table = domain_table_new();
  EXPECT_TRUE(authcenter_get_domains(table));
  EXPECT_NE(domain_table_find(table, "far.test"), nullptr);
  EXPECT_FALSE(authcenter_refresh_domains(table));  // not a domain list: the table stays
  EXPECT_NE(domain_table_find(table, "far.test"), nullptr);
  EXPECT_NE(centre.requests()[1].find("method:refreshdomains\r\n"), std::string::npos);
  domain_table_free(table);
}

}  // namespace
