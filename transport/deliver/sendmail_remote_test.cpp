// The remote branch of delivery against scripted peers on loopback: the MX
// walk and its outcomes, the gateway rules and exceptions, the remote
// gateways with their conditions and send-failure conditions, and SendMail
// network control.
#include "transport/deliver/sendmail.h"

#include "core/netctl.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/log.h"
#include "foundation/sys/net.h"
#include "foundation/text/str.h"
#include "transport/smtp/mx_list.h"
#include "transport/smtp/smtp_peer_testing.h"
#include "transport/spool/spool_msg.h"
#include "transport/spool/spool_test_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

std::string g_mx_text;  // what the fake resolver answers for every domain
std::vector<std::string> g_notices;

int fake_mx(const char *, const char *, char **text_out) {
  *text_out = nullptr;
  if (g_mx_text.empty()) {
    err_set(ERR_DNS_EMPTY_RESPONSE);
    return ERR_DNS_EMPTY_RESPONSE;
  }
  *text_out = str_dup(g_mx_text.c_str());
  return 0;
}
int fake_a(const char *name, char **text_out) {
  *text_out = std::string(name) == "a-only.test" ? str_dup("127.0.0.1") : nullptr;
  if (*text_out) return 0;
  err_set(ERR_DNS_EMPTY_RESPONSE);
  return ERR_DNS_EMPTY_RESPONSE;
}
void record_notice(SpoolQueue *, SpoolQueueItem *, SpoolMessage *, const char *reason) {
  g_notices.push_back(reason ? reason : "");
}

SmtpTestPeer::ReplyFunc answers(std::map<std::string, std::string> table) {
  return [table](const std::string &line) {
    std::string word = line == "." ? "." : line.substr(0, line.find_first_of(" :"));
    auto it = table.find(word);
    if (it != table.end()) return it->second;
    if (word == "DATA") return std::string("354 go on");
    if (word == "QUIT") return std::string("221 bye");
    return std::string("250 OK");
  };
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = server_config();
    config_ = std::make_shared<ServerConfig>(*saved_);
    config_->sendmail.timeout = 2;
    config_->smtp.std_timeout = 2;
    config_->sendmail.bind_ip.clear();
    MxListOps ops{fake_mx, fake_a};
    mx_list_set_ops(&ops);
    net_set_dns_lookup(fake_a);
    SendmailOps hooks{};
    hooks.bounce_temporary = record_notice;
    sendmail_set_ops(&hooks);
    g_notices.clear();
    g_mx_text.clear();
    static bool netctl_ready = netctl_init(netctl_sendmail(), LOG_MOD_SENDMAIL) == 0;
    (void)netctl_ready;
    ASSERT_EQ(netctl_load_text(netctl_sendmail(), "<network_control/>", "t.xml"), 0);
  }
  void TearDown() override {
    (void)netctl_load_text(netctl_sendmail(), "<network_control/>", "t.xml");
    sendmail_set_ops(nullptr);
    mx_list_set_ops(nullptr);
    net_set_dns_lookup(nullptr);
    server_config_publish(saved_);
    spoolmsg_free(message_);
  }
  void publish(int port) {
    config_->smtp.port = port;
    server_config_publish(config_);
  }
  // Loads a spool file from a@b.test to rcpt; the taken queue item is item_.
  SpoolMessage *load(const char *rcpt) {
    std::string text = std::string("h;127.0.0.9;b.test;;;smtp\r\nb.test\r\nS1\r\n") +
                       "MAIL FROM:<a@b.test>\r\nRCPT TO:<" + rcpt +
                       ">\r\n<<MAIL-DATA>>\r\nX-QZ: 1;2;3;4;5;6;7\r\nSubject: t\r\n\r\nbody\r\n";
    std::string path = dir_.write("msg", text);
    spoolmsg_free(message_);
    message_ = spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0);
    return message_;
  }
  int send(const char *rcpt, const char *gateway = nullptr) {
    SpoolMessage *m = load(rcpt);
    EXPECT_NE(m, nullptr);
    return m ? sendmail_send_remote(queue_.get(), &item_, m, m->rcpts[0], gateway) : -1;
  }
  std::shared_ptr<const ServerConfig> saved_;
  std::shared_ptr<ServerConfig> config_;
  SpoolTestDir dir_;
  SpoolTestQueue queue_;
  SpoolQueueItem item_{};
  SpoolMessage *message_ = nullptr;
};

TEST_F(RemoteTest, MxWalkAndItsOutcomes) {
  struct Case {
    const char *name;
    std::map<std::string, std::string> first, second;  // replies of 127.0.0.1 and .2
    int rc;
    bool first_mail, second_mail;  // which host got a MAIL FROM
    int notices;
  } cases[] = {
      {"first_takes_it", {}, {}, 0, true, false, 0},
      {"4xx_then_next_mx", {{"RCPT", "451 later"}}, {}, 0, true, true, 0},
      {"5xx_stops_the_walk", {{"RCPT", "550 5.1.1 no such user"}}, {}, 0, true, false, 1},
      {"all_temporary", {{"MAIL", "421 busy"}}, {{".", "452 full"}}, ERR_BAD_SERVER_RESPONSE,
       true, true, 0},
  };
  for (const Case &c : cases) {
    SmtpTestPeer first("220 one", answers(c.first), "127.0.0.1");
    SmtpTestPeer second("220 two", answers(c.second), "127.0.0.2", first.port());
    ASSERT_GT(second.port(), 0);
    publish(first.port());
    g_mx_text = "20:127.0.0.2,10:127.0.0.1";
    g_notices.clear();
    EXPECT_EQ(send("r@remote.test"), c.rc) << c.name;
    EXPECT_EQ(first.received().find("MAIL FROM:<a@b.test>") != std::string::npos, c.first_mail)
        << c.name;
    EXPECT_EQ(second.received().find("MAIL FROM:<a@b.test>") != std::string::npos,
              c.second_mail)
        << c.name;
    ASSERT_EQ(int(g_notices.size()), c.notices) << c.name;
    if (c.notices) EXPECT_NE(g_notices[0].find("550 5.1.1 no such user"), std::string::npos);
  }
}

TEST_F(RemoteTest, DomainsWithoutMxRecords) {
  SmtpTestPeer peer("220 a", answers({}));
  publish(peer.port());
  // A temporary failure: the queue retries and reports at its limit.
  EXPECT_EQ(send("r@a-only.test"), ERR_NO_MX_FOR_DOMAIN);
  EXPECT_EQ(peer.connections(), 0);
  config_->smtp.dns_nomx_use_a = true;
  publish(peer.port());
  EXPECT_EQ(send("r@a-only.test"), 0);
  EXPECT_NE(peer.received().find("RCPT TO:<r@a-only.test>"), std::string::npos);
}

TEST_F(RemoteTest, GatewayRulesExceptionsAndOwnGateways) {
  SmtpTestPeer mx("220 mx", answers({}), "127.0.0.1");
  SmtpTestPeer gw("220 gw", answers({}), "127.0.0.2", mx.port());
  g_mx_text = "10:127.0.0.1";
  ConfigRule rule;
  rule.type = CONFIG_RULE_RCPTDOMAIN;
  rule.value = "^remote\\.test$";
  rule.forward = "127.0.0.2";
  config_->gateways.push_back(rule);
  ConfigRule except;
  except.type = CONFIG_RULE_RCPT;
  except.value = "^boss@";
  config_->gateway_excepts.push_back(except);
  publish(mx.port());
  struct Case {
    const char *rcpt;
    const char *own_gateway;
    SmtpTestPeer *expected;
  } cases[] = {
      {"r@remote.test", nullptr, &gw},    // the rule
      {"boss@remote.test", nullptr, &mx}, // the exception: MX as usual
      {"r@other.test", nullptr, &mx},     // no rule matches
      {"r@other.test", "127.0.0.2", &gw}, // the recipient's own gateway
  };
  for (const Case &c : cases) {
    std::string before_mx = mx.received(), before_gw = gw.received();
    EXPECT_EQ(send(c.rcpt, c.own_gateway), 0) << c.rcpt;
    SmtpTestPeer *other = c.expected == &gw ? &mx : &gw;
    const std::string &before = c.expected == &gw ? before_gw : before_mx;
    const std::string &before_other = c.expected == &gw ? before_mx : before_gw;
    std::string rcpt_line = std::string("RCPT TO:<") + c.rcpt + ">";
    EXPECT_NE(c.expected->received().substr(before.size()).find(rcpt_line), std::string::npos)
        << c.rcpt;
    EXPECT_EQ(other->received().size(), before_other.size()) << c.rcpt;
  }
}

TEST_F(RemoteTest, RemoteGatewaysByConditionAndAfterASendFailure) {
  SmtpTestPeer mx("220 mx", answers({{"RCPT", "554 blocked by a list"}}), "127.0.0.1");
  SmtpTestPeer gw("220 gw", answers({{"AUTH", "235 ok"}}), "127.0.0.2", mx.port());
  g_mx_text = "10:127.0.0.1";
  RemoteGateway g;
  g.server = "127.0.0.2";
  g.mail_address = "relay@b.test";
  g.user_name = "relay";
  g.password = "secret";
  g.auth = CONFIG_GWAUTH_PLAIN;
  config_->remote_gateways.push_back(g);
  config_->sendmail.use_remotegateway = 1;
  config_->sendmail.remotegateway_max_retry = 2;
  config_->sendfail_conds.push_back({"lists", "blocked by"});
  publish(mx.port());

  // The MX refuses for good with a reply the conditions know: no notice,
  // the next attempt goes through the remote gateway.
  EXPECT_EQ(send("r@remote.test"), ERR_REMOTE_RCPT_TO_DENIED);
  EXPECT_TRUE(g_notices.empty());
  EXPECT_EQ(item_.gateway_attempts, 1);
  EXPECT_EQ(gw.connections(), 0);
  EXPECT_EQ(send("r@remote.test"), 0);
  EXPECT_NE(gw.received().find("MAIL FROM:<relay@b.test> orgsender=a@b.test\r\n"),
            std::string::npos);

  // With SMAIL_USE_REMOTEGATEWAY 2 every remote recipient takes it.
  item_ = SpoolQueueItem{};
  config_->sendmail.use_remotegateway = 2;
  publish(mx.port());
  size_t mx_before = mx.received().size();
  EXPECT_EQ(send("s@remote.test"), 0);
  EXPECT_EQ(mx.received().size(), mx_before);
  EXPECT_NE(gw.received().find("RCPT TO:<s@remote.test>"), std::string::npos);

  // A sender whose account may not relay never uses the remote gateways.
  item_ = SpoolQueueItem{};
  item_.relay_forbidden = 1;
  EXPECT_EQ(send("t@remote.test"), 0);  // refused for good by the MX and reported
  EXPECT_EQ(g_notices.size(), 1u);
  EXPECT_EQ(gw.received().find("RCPT TO:<t@remote.test>"), std::string::npos);
}

TEST_F(RemoteTest, SingleRemoteGatewayKeysAfterTheList) {
  // 127.0.0.2 is the gateway of the single SMAIL_REMOTEGATEWAY_* keys;
  // 127.0.0.3, the list's entry, is down for now (4xx).
  SmtpTestPeer single("220 single", answers({{"AUTH", "235 ok"}}), "127.0.0.2");
  SmtpTestPeer listed("220 listed", answers({{"MAIL", "451 later"}}), "127.0.0.3", single.port());
  SmtpTestPeer mx("220 mx", answers({}), "127.0.0.1", single.port());
  g_mx_text = "10:127.0.0.1";
  config_->sendmail.use_remotegateway = 2;
  config_->sendmail.remotegateway_username = "relay";
  config_->sendmail.remotegateway_password = "secret";
  config_->sendmail.remotegateway_auth = CONFIG_GWAUTH_PLAIN;
  RemoteGateway entry;
  entry.server = "127.0.0.3";
  entry.mail_address = "list@b.test";
  struct Case {
    const char *what;
    const char *server, *address;
    bool with_entry;
    SmtpTestPeer *expected;
    const char *mail_from;
  } cases[] = {
      {"the single keys alone", "127.0.0.2", "single@b.test", false, &single,
       "MAIL FROM:<single@b.test> orgsender=a@b.test\r\n"},
      {"after the list's entry failed", "127.0.0.2", "single@b.test", true, &single,
       "MAIL FROM:<single@b.test> orgsender=a@b.test\r\n"},
      // Without a mail address the keys name no gateway: the MX as usual.
      {"no mail address", "127.0.0.2", "", false, &mx, "MAIL FROM:<a@b.test>\r\n"},
  };
  for (const Case &c : cases) {
    config_->sendmail.remotegateway_server = c.server;
    config_->sendmail.remotegateway_mailaddress = c.address;
    config_->remote_gateways.clear();
    if (c.with_entry) config_->remote_gateways.push_back(entry);
    publish(single.port());
    item_ = SpoolQueueItem{};
    size_t before = c.expected->received().size(), listed_before = listed.received().size();
    EXPECT_EQ(send("r@remote.test"), 0) << c.what;
    std::string got = c.expected->received().substr(before);
    EXPECT_NE(got.find(c.mail_from), std::string::npos) << c.what << ": " << got;
    if (c.expected == &single) {
      // base64 of "\0relay\0secret"
      EXPECT_NE(got.find("AUTH PLAIN AHJlbGF5AHNlY3JldA==\r\n"), std::string::npos) << c.what;
    }
    EXPECT_EQ(listed.received().size() > listed_before, c.with_entry) << c.what;
  }
}

TEST_F(RemoteTest, NetworkControlPausesOrRejects) {
  SmtpTestPeer mx("220 mx", answers({}));
  g_mx_text = "10:127.0.0.1";
  publish(mx.port());
  struct Case {
    const char *rules;
    int rc;
    int result;
    size_t notices;
  } cases[] = {
      {R"(<control name="no"><action type="reject"/>
          <cond type="rcptdomain"><include>remote</include></cond></control>)",
       ERR_NETCTL_REJECTED, SPOOL_RESULT_DELETE, 1},
      // One message an hour from a@, and one went already.
      {R"(<control name="one"><action type="freq">1/3600</action>
          <cond type="from"><include>^a@</include></cond></control>)",
       ERR_NETCTL_CONTROLLED, SPOOL_RESULT_PUSH_BACK, 0},
  };
  for (const Case &c : cases) {
    std::string xml = std::string("<network_control>") + c.rules + "</network_control>";
    ASSERT_EQ(netctl_load_text(netctl_sendmail(), xml.c_str(), "t.xml"), 0);
    (void)netctl_check(netctl_sendmail(), "a@b.test", "", NETCTL_FROM, nullptr);
    item_ = SpoolQueueItem{};
    g_notices.clear();
    EXPECT_EQ(send("r@remote.test"), c.rc);
    EXPECT_EQ(spool_item_result(&item_), c.result);
    EXPECT_EQ(g_notices.size(), c.notices);
  }
  EXPECT_EQ(mx.connections(), 0);
}

}  // namespace
