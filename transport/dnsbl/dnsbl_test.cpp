// DNS lists and host checks over a fake resolver: the reversed-octet names,
// zone lists, TXT patterns, A and MX host matches, reverse names, failures.
#include "transport/dnsbl/dnsbl.h"
#include "transport/dnsbl/dnsbl_testing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>


namespace {

class Dnsbl : public ::testing::Test {
 protected:
  void SetUp() override {
    dnsbl_fake_install({
        {{1, "10.2.0.192.rbl.test"}, "127.0.0.2"},
        {{16, "10.2.0.192.txt.test"}, "listed for spam"},
        {{1, "spammer.test.names.test"}, "127.0.0.2"},
        {{1, "mail.out.test"}, "192.0.2.1, 192.0.2.2"},
        {{15, "out.test"}, "20:mx2.out.test.,10:mx1.out.test."},
        {{1, "mx1.out.test"}, "198.51.100.1"},
        {{1, "mx2.out.test"}, "198.51.100.2"},
        {{12, "10.2.0.192.in-addr.arpa"}, "mail.out.test"},
    });
  }
  void TearDown() override { dnsbl_set_ops(nullptr); }
};

TEST_F(Dnsbl, ReversedOctetNames) {
  char name[64];
  ASSERT_TRUE(dnsbl_ip_name("192.0.2.10", "z", name, sizeof name));
  EXPECT_STREQ(name, "10.2.0.192.z");
  EXPECT_FALSE(dnsbl_ip_name("2001:db8::1", "z", name, sizeof name));
  EXPECT_FALSE(dnsbl_ip_name("192.0.2.10", "", name, sizeof name));
  EXPECT_FALSE(dnsbl_ip_name("192.0.2.10", "zone.test", name, 12));
}

TEST_F(Dnsbl, Lists) {
  const struct {
    const char *ip, *zones;
    bool listed;
  } cases[] = {
      {"192.0.2.10", "rbl.test", true},
      {"192.0.2.10", " other.test ; ,rbl.test", true},  // any zone of the list
      {"192.0.2.11", "rbl.test", false},
      {"192.0.2.10", "", false},
      {"2001:db8::1", "rbl.test", false},
  };
  for (const auto &c : cases) EXPECT_EQ(dnsbl_ip_listed(c.ip, c.zones), c.listed) << c.zones;
  EXPECT_EQ(dnsbl_fake_asked()[0], "10.2.0.192.rbl.test");
}

TEST_F(Dnsbl, ScoreListQueries) {
  EXPECT_TRUE(dnsbl_query_ip("192.0.2.10", "txt.test", 1, nullptr));
  EXPECT_TRUE(dnsbl_query_ip("192.0.2.10", "txt.test", 1, "for spam"));
  EXPECT_FALSE(dnsbl_query_ip("192.0.2.10", "txt.test", 1, "^harmless"));
  EXPECT_FALSE(dnsbl_query_ip("192.0.2.10", "txt.test", 0, nullptr));  // no A record there
  EXPECT_TRUE(dnsbl_query_name("spammer.test", "names.test", 0, "127\\.0\\.0\\.2"));
  EXPECT_FALSE(dnsbl_query_name("honest.test", "names.test", 0, nullptr));
}

TEST_F(Dnsbl, DomainHosts) {
  const struct {
    const char *ip, *domain;
    bool match;
  } cases[] = {
      {"192.0.2.2", "mail.out.test", true},    // an A address
      {"198.51.100.2", "out.test", true},      // an MX host's address
      {"198.51.100.3", "out.test", false},
      {"192.0.2.2", "unknown.test", false},    // DNS failure: no match
      {"192.0.2.2", "", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(dnsbl_ip_in_domain_hosts(c.ip, c.domain), c.match) << c.ip << " " << c.domain;
  // MX hosts are tried in preference order.
  dnsbl_fake_asked().clear();
  EXPECT_FALSE(dnsbl_ip_in_domain_hosts("203.0.113.1", "out.test"));
  EXPECT_EQ(dnsbl_fake_asked(), (std::vector<std::string>{"out.test", "out.test", "mx1.out.test",
                                                "mx2.out.test"}));
}

TEST_F(Dnsbl, ReverseNames) {
  std::string name;
  EXPECT_TRUE(dnsbl_reverse_name("192.0.2.10", &name));
  EXPECT_EQ(name, "mail.out.test");
  EXPECT_FALSE(dnsbl_reverse_name("192.0.2.11", &name));
  EXPECT_FALSE(dnsbl_reverse_name("::1", &name));
}

TEST_F(Dnsbl, FailuresCountAsNotListed) {
  dnsbl_fake_install({});
  std::string name;
  EXPECT_FALSE(dnsbl_ip_listed("192.0.2.10", "rbl.test"));
  EXPECT_FALSE(dnsbl_query_ip("192.0.2.10", "txt.test", 1, nullptr));
  EXPECT_FALSE(dnsbl_ip_in_domain_hosts("192.0.2.10", "out.test"));
  EXPECT_FALSE(dnsbl_reverse_name("192.0.2.10", &name));
}

}  // namespace
