// Source analysis: the reverse-DNS test over a fake resolver and the SMTP
// connect test's address rule and cache.
#include "filtering/antispam/source_analysis.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/server_config.h"
#include "filtering/antispam/scorelists.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/str.h"

namespace {

// Runs reverse_dns_check and smtp_connect_test over a table of fake network calls, so their
// answers come from memory. Three maps hold the A, MX and PTR records; the fakes read them at call
// time, so a test sets its case by assigning to them. Questions and connection targets are logged
// in two vectors, which show what was asked and what was skipped. The fixture installs the table
// and two small reverse-domain lists before each test and undoes them afterwards, because both
// live outside the fixture.
std::map<std::string, std::string> g_a, g_mx, g_ptr;
std::vector<std::string> g_questions, g_connects;
int g_connect_result = 0;

// The question is logged before the look-up, so misses are recorded too. An unknown name gives -1
// and leaves *out untouched; a hit hands over a new copy, as the table's contract asks.
int answer(const std::map<std::string, std::string> &table, const char *name, char **out) {
  g_questions.push_back(name);
  auto it = table.find(name);
  if (it == table.end()) return -1;
  *out = str_dup(it->second.c_str());
  return 0;
}

const SourceAnalysisOps kFake = {
    [](const char *n, char **o) { return answer(g_a, n, o); },
    [](const char *n, char **o) { return answer(g_mx, n, o); },
    [](const char *n, int, char **o) { return answer(g_ptr, n, o); },
    [](const char *ip, int port, const char *, int) {
      g_connects.push_back(std::string(ip) + ":" + std::to_string(port));
      return g_connect_result;
    },
};

class SourceAnalysisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_a.clear();
    g_mx.clear();
    g_ptr.clear();
    g_questions.clear();
    g_connects.clear();
    g_connect_result = 0;
    source_analysis_set_ops(&kFake);
    // Connect answers are kept per domain for an hour; one left from an earlier test would be
    // returned without any connect call.
    source_analysis_clear_cache();
    // These two entries are parent domains of the reverse names in the verdict table, such as
    // host.trusted.example and pool-7.dynamic.example.
    blacklist_publish(scorelist_get(SCORELIST_CREDIBLE_RDOMAIN),
                      blacklist_parse("<crediblerdomain><domain>trusted.example</domain>"
                                      "</crediblerdomain>",
                                      "crediblerdomain", nullptr));
    blacklist_publish(scorelist_get(SCORELIST_DOUBT_RDOMAIN),
                      blacklist_parse("<doubtrdomain><domain>dynamic.example</domain>"
                                      "</doubtrdomain>",
                                      "doubtrdomain", nullptr));
  }
  void TearDown() override {
    source_analysis_set_ops(nullptr);
    source_analysis_clear_cache();
    blacklist_clear(scorelist_get(SCORELIST_CREDIBLE_RDOMAIN));
    blacklist_clear(scorelist_get(SCORELIST_DOUBT_RDOMAIN));
    // A test may have published its own settings; they would stay in force for later tests unless
    // defaults replace them.
    auto cfg = std::make_shared<ServerConfig>();
    config_set_defaults(*cfg);
    server_config_publish(cfg);
  }
};

const char kPtr[] = "7.100.51.198.in-addr.arpa";

TEST_F(SourceAnalysisTest, ReverseDnsVerdicts) {
  const struct {
    const char *name;
    std::map<std::string, std::string> mx, a, ptr;
    const char *helo;
    int verdict;
  } cases[] = {
      {"client near an MX host", {{"sender.example", "10:mx.sender.example"}},
       {{"mx.sender.example", "198.51.96.1"}}, {}, "whatever", 0},
      {"client near the domain's own address without MX", {}, {{"sender.example", "198.51.100.9"}},
       {}, "whatever", 0},
      {"credible reverse name", {}, {}, {{kPtr, "host.trusted.example."}}, "x.other", 0},
      {"doubtful reverse name", {}, {}, {{kPtr, "pool-7.dynamic.example"}}, "x.other", 2},
      {"reverse name begins with the HELO name", {}, {}, {{kPtr, "mail.sender.example"}},
       "mail.sender.example", 0},
      {"reverse name of something else", {}, {}, {{kPtr, "other.host.example"}},
       "mail.sender.example", 1},
      {"HELO resolves to the client and names the domain", {},
       {{"mx.sender.example", "198.51.100.7"}}, {}, "mx.sender.example", 0},
      {"HELO resolves to the client but names another domain", {},
       {{"mx.elsewhere.example", "198.51.100.7"}}, {}, "mx.elsewhere.example", 1},
  };
  for (const auto &c : cases) {
    // Whole maps are replaced, so no record of one row can answer for the next.
    g_mx = c.mx;
    g_a = c.a;
    g_ptr = c.ptr;
    EXPECT_EQ(reverse_dns_check("sender.example", Sys_x_InetAddr("198.51.100.7"), c.helo),
              c.verdict)
        << c.name;
  }
}

TEST_F(SourceAnalysisTest, NeighbourNeedsNoReverseQuery) {
  g_mx = {{"sender.example", "10:mx.sender.example"}};
  g_a = {{"mx.sender.example", "198.51.97.200"}};
  EXPECT_EQ(reverse_dns_check("sender.example", Sys_x_InetAddr("198.51.100.7"), "h"), 0);
  for (const std::string &q : g_questions) EXPECT_EQ(q.find("in-addr.arpa"), std::string::npos);
}

TEST_F(SourceAnalysisTest, AgreePtrAndMatchClass) {
  // The reverse name fits neither the sender domain nor the first HELO name "zz", so the 0 below
  // depends on the agreeptr setting.
  g_ptr = {{kPtr, "a.b.isp.example"}};
  auto cfg = std::make_shared<ServerConfig>();
  config_set_defaults(*cfg);
  cfg->as.source_analysis_agreeptr = true;
  server_config_publish(cfg);
  EXPECT_EQ(reverse_dns_check("sender.example", Sys_x_InetAddr("198.51.100.7"), "zz"), 0);
  // The next settings are a changed copy, since the published object is shared once it is handed
  // over.
  cfg = std::make_shared<ServerConfig>(*cfg);
  cfg->as.source_analysis_agreeptr = false;
  cfg->as.source_analysis_rdomainmatchclass = 2;  // the last two labels
  server_config_publish(cfg);
  // With class 2, a.b.isp.example and mx.isp.example agree in "isp.example"; mx.isp.other does
  // not.
  EXPECT_EQ(reverse_dns_check("sender.example", Sys_x_InetAddr("198.51.100.7"), "mx.isp.example"),
            0);
  EXPECT_EQ(reverse_dns_check("sender.example", Sys_x_InetAddr("198.51.100.7"), "mx.isp.other"),
            1);
}

TEST_F(SourceAnalysisTest, ConnectTestNeverTargetsInsideAddresses) {
  const char *inside[] = {"127.0.0.1", "10.1.2.3", "172.16.0.1", "172.31.255.1", "192.168.1.1",
                          "169.254.1.1", "0.0.0.0", "224.0.0.1", "100.64.0.1", "bogus"};
  for (const char *ip : inside) EXPECT_FALSE(source_analysis_public_address(ip)) << ip;
  EXPECT_TRUE(source_analysis_public_address("198.51.100.7"));
  EXPECT_TRUE(source_analysis_public_address("172.32.0.1"));
  // The fake would report success, so a result of 0 can only mean that no address was tried.
  g_connect_result = 0;
  EXPECT_EQ(smtp_connect_test("inside.example", "127.0.0.1, 10.0.0.1"), 0);
  EXPECT_TRUE(g_connects.empty());
}

TEST_F(SourceAnalysisTest, ConnectTestTriesInOrderAndKeepsTheAnswer) {
  g_connect_result = 0;
  EXPECT_EQ(smtp_connect_test("a.example", "192.168.0.1, 198.51.100.7, 203.0.113.5"), 1);
  EXPECT_EQ(g_connects, (std::vector<std::string>{"198.51.100.7:25"}));
  // The address text differs from the first call; the cached answer goes by the domain alone.
  EXPECT_EQ(smtp_connect_test("a.example", "198.51.100.7"), 1);
  EXPECT_EQ(g_connects.size(), 1u) << "the second answer comes from the cache";
  g_connect_result = -224;
  EXPECT_EQ(smtp_connect_test("b.example", "198.51.100.7, 203.0.113.5"), 0);
  // One connect for a.example plus two failed ones for b.example: a failure moves on to the next
  // address.
  EXPECT_EQ(g_connects.size(), 3u);
}

}  // namespace
