// Whether a recipient "lies" in a network, and the rcptip condition built on
// it: local accounts by their bound network, other addresses by the MX
// hosts (else the A records) of their domain, with the DNS answered by a
// table.
#include "filtering/rules/filter_engine.h"

#include "core/alias.h"
#include "core/dir_testing.h"
#include "core/domain.h"
#include "core/vdomain.h"
#include "foundation/sys/err.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "transport/smtp/mx_list.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

// The DNS of the test: MX texts and A answers by name.
const std::map<std::string, std::string> kMx = {
    {"out.test", "10:mx1.out.test,20:mx2.out.test"},
};
const std::map<std::string, std::string> kA = {
    {"d.test", "192.168.1.1"},
    {"mx1.out.test", "172.16.0.1"},
    {"mx2.out.test", "172.16.0.5, 172.16.0.6"},
    {"a-only.test", "203.0.113.9"},
};

int answer(const std::map<std::string, std::string> &table, const char *name, char **out) {
  auto it = table.find(name);
  if (it == table.end()) return err_fail(ERR_DNS_EMPTY_RESPONSE, name);
  *out = str_dup(it->second.c_str());
  return 0;
}
int fake_mx(const char *domain, const char *, char **out) { return answer(kMx, domain, out); }
int fake_a(const char *name, char **out) { return answer(kA, name, out); }

std::string account_xml() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><user><general><password>p</password>"
         "</general><services></services><mailbox></mailbox></user>";
}

IpNet network(const char *text) {
  IpNet net{};
  std::string copy = text;
  std::string mask;
  size_t slash = copy.find('/');
  if (slash != std::string::npos) {
    mask = copy.substr(slash + 1);
    copy.resize(slash);
  }
  const char *parts[] = {copy.c_str(), mask.c_str()};
  EXPECT_EQ(ipnet_parse(parts, mask.empty() ? 1 : 2, &net), 0) << text;
  return net;
}

using Msg = std::unique_ptr<SpoolMessage, void (*)(SpoolMessage *)>;
using List = std::unique_ptr<FilterList, void (*)(FilterList *)>;

struct FilterIpTest : DirTest {
  void SetUp() override {
    DirTest::SetUp();
    ASSERT_TRUE(domain_table_load_xml(domain_table(), "<domains><domain NAME=\"d.test\"/></domains>",
                                      0));
    ASSERT_EQ(vdomain_map_load_text(vdomain_map(), "<virtualdomains/>", "t"), 0);
    ASSERT_TRUE(alias_list_load(alias_list(), "<aliases/>", 0));
    account("bound", "<module><bindnetwork>10.1.2.3/255.255.255.255</bindnetwork></module>");
    account("free", "");
    MxListOps ops{fake_mx, fake_a};
    mx_list_set_ops(&ops);
    net_set_dns_lookup(fake_a);
  }
  void TearDown() override {
    net_set_dns_lookup(nullptr);
    mx_list_set_ops(nullptr);
    (void)domain_table_load_xml(domain_table(), "", 0);
    DirTest::TearDown();
  }
  void account(const std::string &user, const std::string &module) {
    make_dirs("store/d.test/" + user);
    write("store/d.test/" + user + "/account.xml", account_xml());
    if (!module.empty()) write("store/d.test/" + user + "/module.xml", module);
  }
};

TEST_F(FilterIpTest, AddressInNetwork) {
  const struct {
    const char *address;
    const char *network;
    bool inside;
  } cases[] = {
      // A local account lies where it is bound ...
      {"bound@d.test", "10.1.2.0/255.255.255.0", true},
      {"Bound@D.test", "10.1.2.3", true},
      // ... and elsewhere only where its domain's hosts lie.
      {"bound@d.test", "192.168.0.0/255.255.0.0", true},
      {"bound@d.test", "10.9.0.0/255.255.0.0", false},
      // An account bound nowhere lies nowhere, whatever its domain's hosts.
      {"free@d.test", "192.168.0.0/255.255.0.0", false},
      {"free@d.test", "0.0.0.0/0.0.0.0", false},
      // Other addresses: every address of every MX host counts.
      {"far@out.test", "172.16.0.1", true},
      {"far@out.test", "172.16.0.6", true},
      {"far@out.test", "192.168.0.0/255.255.0.0", false},
      // Without MX records, the domain's own A records.
      {"far@a-only.test", "203.0.113.0/255.255.255.0", true},
      {"far@a-only.test", "172.16.0.0/255.255.0.0", false},
      {"far@nowhere.test", "0.0.0.0/0.0.0.0", false},
      {"no-at-sign", "0.0.0.0/0.0.0.0", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ(filter_ip_matches_address(c.address, network(c.network)), c.inside)
        << c.address << " " << c.network;
}

TEST_F(FilterIpTest, RcptipCondition) {
  write("m",
        "h;10.1.2.3;d.test;127.0.0.1;date;smtp\r\nd.test\r\nS1\r\nMAIL FROM:<a@x.test>\r\n"
        "RCPT TO:<bound@d.test>\r\nRCPT TO:<far@out.test>\r\n<<MAIL-DATA>>\r\n"
        "Subject: s\r\n\r\nbody\r\n");
  Msg m(spoolmsg_load((base + "m").c_str(), SPOOL_LOAD_SPOOL, 0), spoolmsg_free);
  ASSERT_NE(m, nullptr);
  const struct {
    const char *op;
    const char *value;
    const char *rcpt;  // the one recipient tested, or null for all
    bool match;
  } cases[] = {
      {"include", "10.1.2.0/255.255.255.0", nullptr, true},   // bound is inside
      {"equal", "172.16.0.6", nullptr, true},                 // far's MX host
      {"include", "198.51.100.0/255.255.255.0", nullptr, false},
      {"exclude", "10.1.2.0/255.255.255.0", nullptr, true},   // far is not inside
      {"exclude", "10.1.2.0/255.255.255.0", "bound@d.test", false},
      {"include", "10.1.2.0/255.255.255.0", "far@out.test", false},
      {"exclude", "0.0.0.0/0.0.0.0", "far@out.test", false},  // everything is inside
      {"more", "10.1.2.0/255.255.255.0", nullptr, false},     // no such operator here
      {"include", "not a network", nullptr, false},
  };
  for (const auto &c : cases) {
    List list(filter_list_new(), filter_list_free);
    std::string text = std::string("<filterlist><filter><cond type=\"rcptip\"><") + c.op + ">" +
                       c.value + "</" + c.op + "></cond></filter></filterlist>";
    ASSERT_TRUE(filter_list_read(nullptr, nullptr, "t", list.get(), text.c_str(),
                                 FILTER_KIND_SENDAPPROVE, "t"));
    EXPECT_EQ(filter_match_conditions(*list->rules.at(0), m.get(), nullptr, c.rcpt), c.match)
        << c.op << " " << c.value << " " << (c.rcpt ? c.rcpt : "all");
  }
}

}  // namespace
