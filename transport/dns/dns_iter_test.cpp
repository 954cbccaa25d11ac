// Iteration from the roots file: fake root, zone and lame servers on
// loopback addresses sharing one port (the ops' port for servers named
// without one) answer with referrals, glue, CNAMEs and errors.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "foundation/sys/err.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/test_temp_dir.h"
#include "transport/dns/dns.h"
#include "transport/dns/dns_cache.h"
#include "transport/dns/dns_testing.h"

using namespace dnstest;

namespace {

Rr ns(const char *zone, const char *host) { return {zone, DNS_TYPE_NS, 3600, wire_name(host)}; }
Rr glue(const char *host, unsigned last) { return {host, DNS_TYPE_A, 3600, a_data(127, 0, 0, last)}; }

// Root on 127.0.0.2, the "test." servers on 127.0.0.3, a stranger on
// 127.0.0.4 that answers anything, all on the root's port.
class DnsIterTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    (void)namedlock_init();
    root_ = std::make_unique<FakeDns>([this](const std::string &q, bool) { return root(q); },
                                      "127.0.0.2");
    int port = root_->port();
    zone_ = std::make_unique<FakeDns>([this](const std::string &q, bool) { return zone(q); },
                                      "127.0.0.3", port);
    stranger_ = std::make_unique<FakeDns>(
        [](const std::string &q, bool) {
          return reply(q, AA, {{parse_query(q).name, 1, 60, a_data(6, 6, 6, 6)}});
        },
        "127.0.0.4", port);
    DnsOps ops{nullptr, port, 1};
    dns_set_ops(&ops);
    ASSERT_EQ(dns_cache_init_at(dir_.c_str(), 3), 0);
    std::ofstream(dir_ + "dnscache/dnsroots") << "127.0.0.2\n";
  }
  void TearDown() override {
    dns_set_ops(nullptr);
    TempDirTest::TearDown();
  }

  std::string root(const std::string &q) {
    Asked a = parse_query(q);
    if (a.rd) return reply(q, 5, {});  // roots refuse recursion
    if (a.name == "ns.other.") return reply(q, AA, {{a.name, 1, 60, a_data(127, 0, 0, 3)}});
    if (dns_name_in_zone(a.name.c_str(), "evil.")) {
      // Glue for a name outside the referred zone must not be taken.
      return reply(q, 0, {}, {ns("evil.", "ns.stranger.")}, {glue("ns.stranger.", 4)});
    }
    if (dns_name_in_zone(a.name.c_str(), "up.")) return reply(q, 0, {}, {ns(".", "a.root.")});
    if (dns_name_in_zone(a.name.c_str(), "noglue.")) return reply(q, 0, {}, {ns("noglue.", "ns.other.")});
    if (dns_name_in_zone(a.name.c_str(), "test."))
      return reply(q, 0, {}, {ns("test.", "ns1.test."), ns("test.", "ns2.test.")},
                   {glue("ns1.test.", 3), glue("ns.stranger.", 4)});
    return reply(q, AA | 3, {});
  }
  std::string zone(const std::string &q) {
    Asked a = parse_query(q);
    if (a.name == "example.test." && a.type == DNS_TYPE_MX)
      return reply(q, AA, {{a.name, 15, 300, mx_data(10, "mx.example.test")}});
    if (a.name == "example.test." || a.name == "x.noglue.")
      return reply(q, AA, {{a.name, 1, 300, a_data(192, 0, 2, 1)}});
    if (a.name == "www.example.test.")
      return reply(q, AA, {{a.name, DNS_TYPE_CNAME, 100, wire_name("example.test")}});
    if (a.name == "empty.example.test.") return reply(q, AA, {});
    return reply(q, AA | 3, {});
  }

  std::string resolve(const char *name, int type, uint32_t *ttl = nullptr) {
    char *text = nullptr;
    uint32_t got = 0;
    int rc = dns_resolve_iterative(name, &text, &got, type);
    std::string out = rc == 0 ? std::string(text) : "rc " + std::to_string(rc);
    Sys_x_Free(text);
    if (ttl) *ttl = got;
    return out;
  }

  std::unique_ptr<FakeDns> root_, zone_, stranger_;
};

}  // namespace

TEST_F(DnsIterTest, ReferralsGlueCnamesAndFailures) {
  std::string rc = "rc ";
  uint32_t ttl = 0;
  struct Case {
    const char *name;
    int type;
    std::string want;
  } cases[] = {
      {"example.test", DNS_TYPE_MX, "10:mx.example.test."},
      {"example.test", DNS_TYPE_A, "192.0.2.1"},
      // The CNAME target is walked from the roots again.
      {"www.example.test", DNS_TYPE_A, "192.0.2.1"},
      // The zone's name server has no glue: its address is looked up first.
      {"x.noglue", DNS_TYPE_A, "192.0.2.1"},
      {"missing.example.test", DNS_TYPE_A, rc + std::to_string(ERR_DNS_EMPTY_RESPONSE)},
      {"empty.example.test", DNS_TYPE_A, rc + std::to_string(ERR_DNS_EMPTY_RESPONSE)},
      {"nowhere", DNS_TYPE_A, rc + std::to_string(ERR_DNS_EMPTY_RESPONSE)},
      // Out-of-zone glue ignored; the server's own name does not resolve.
      {"a.evil", DNS_TYPE_A, rc + std::to_string(ERR_NAME_SERVER_NOT_FOUND)},
      // A referral upwards goes nowhere.
      {"a.up", DNS_TYPE_A, rc + std::to_string(ERR_NO_MX_FOR_DOMAIN)},
  };
  for (const Case &c : cases) EXPECT_EQ(resolve(c.name, c.type), c.want) << c.name;
  EXPECT_EQ(resolve("www.example.test", DNS_TYPE_A, &ttl), "192.0.2.1");
  EXPECT_EQ(ttl, 100u) << "the CNAME's TTL bounds the answer";
  EXPECT_EQ(stranger_->udp_queries(), 0) << "glue outside the referred zone was used";
}

TEST_F(DnsIterTest, LookupWithoutServersIteratesAndCaches) {
  char *text = nullptr;
  ASSERT_EQ(dns_lookup("example.test", &text, "", DNS_TYPE_MX), 0);
  EXPECT_STREQ(text, "10:mx.example.test.");
  Sys_x_Free(text);
  int asked = root_->udp_queries();
  ASSERT_EQ(dns_lookup("example.test", &text, nullptr, DNS_TYPE_MX), 0);
  Sys_x_Free(text);
  EXPECT_EQ(root_->udp_queries(), asked);

  std::remove((dir_ + "dnscache/dnsroots").c_str());
  EXPECT_EQ(dns_lookup("other.test", &text, "", DNS_TYPE_A), ERR_FILE_OPEN);
}
