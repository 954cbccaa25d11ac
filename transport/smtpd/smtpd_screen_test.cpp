// Sender screening in its order: white lists before black lists, the
// domain's lists, RWL before RBL, the HELO name against the client's hosts
// and the reverse name, with fake score lists and a fake resolver.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/dir_testing.h"
#include "core/domain.h"
#include "foundation/text/str.h"
#include "transport/deliver/scorelist_ops.h"
#include "transport/deliver/scorelist_testing.h"
#include "transport/dnsbl/dnsbl.h"
#include "transport/dnsbl/dnsbl_testing.h"
#include "transport/smtpd/smtpd_private.h"

namespace {

// Drives smtpd_antispam_checks with sessions built from table rows and compares its verdict and
// the white-list flag it leaves behind. session_for parses a row's system lists into globals that
// the hooks in kHooks read, and leaves the domain's lists as text for the loader that SetUp
// installs. An empty text becomes a null list. The hooks, the resolver and the domain table
// outlive a test, so TearDown undoes what SetUp and session_for put there.
BlackList *parse_list(const std::string &text) {
  return text.empty() ? nullptr : scorelist_fake_parse(text);
}

std::unique_ptr<BlackList> g_system_white, g_system_black;
std::string g_domain_white, g_domain_black;  // texts of a.test's lists

// The first two lambdas read the globals at each call, so a case can replace a system list without
// installing the hooks again.
const ScoreListOps kHooks = {
    [] { return static_cast<const BlackList *>(g_system_white.get()); },
    [] { return static_cast<const BlackList *>(g_system_black.get()); },
    scorelist_fake_match_ip,
    scorelist_fake_match_address,
    scorelist_fake_match_domain,
    nullptr,
    nullptr,
};

// What the fake resolver answers.
const DnsblFakeZone kZone = {
    {{1, "20.2.0.192.rwl.test"}, "127.0.0.2"},
    {{1, "20.2.0.192.rbl.test"}, "127.0.0.2"},
    {{1, "10.2.0.192.rbl.test"}, "127.0.0.2"},
    {{1, "mail.out.test"}, "192.0.2.10"},
    {{12, "10.2.0.192.in-addr.arpa"}, "mail.out.test"},
    {{12, "30.2.0.192.in-addr.arpa"}, "other.host.test"},
};

// The list fields hold text such as "domain out.test", and an empty one means no list. The last
// two fields are the expected results.
struct Case {
  const char *name;
  const char *system_white, *system_black, *domain_white, *domain_black;
  const char *checks;  // DNS checks on: "W" RWL, "B" RBL, "H" HELO, "R" reverse
  const char *ip, *helo;
  bool whitelisted_at_connect;
  int verdict;
  bool whitelisted;
};

// Sender s@out.test, destination domain a.test.
const Case kCases[] = {
    {"nothing listed", "", "", "", "", "", "192.0.2.10", "mail.out.test", false, 0, false},
    {"system white list beats a black-listed HELO", "domain out.test", "domain bad.helo", "", "",
     "", "192.0.2.10", "bad.helo", false, 2, true},
    {"system white list by sender", "address s@out.test", "address s@out.test", "", "", "B",
     "192.0.2.10", "mail.out.test", false, 2, true},
    {"white-listed at connect", "", "domain bad.helo", "", "", "", "192.0.2.10", "bad.helo",
     true, 2, true},
    {"domain white list by IP", "", "domain bad.helo", "ip 192.0.2.10", "", "", "192.0.2.10",
     "bad.helo", false, 2, true},
    {"domain white list by sender domain", "", "", "domain out.test", "ip 192.0.2.10", "",
     "192.0.2.10", "mail.out.test", false, 2, true},
    {"domain black list by IP", "", "", "", "ip 192.0.2.10", "", "192.0.2.10", "mail.out.test",
     false, 1, false},
    {"HELO on the system black list", "", "domain bad.helo", "", "", "", "192.0.2.10",
     "bad.helo", false, 1, false},
    {"HELO on the domain black list", "", "", "", "domain bad.helo", "", "192.0.2.10",
     "bad.helo", false, 1, false},
    {"sender on the system black list", "", "address s@out.test", "", "", "", "192.0.2.10",
     "mail.out.test", false, 1, false},
    {"sender domain on the domain black list", "", "", "", "domain out.test", "", "192.0.2.10",
     "mail.out.test", false, 1, false},
    {"RWL before RBL", "", "", "", "", "WB", "192.0.2.20", "mail.out.test", false, 2, false},
    {"RBL", "", "", "", "", "WB", "192.0.2.10", "mail.out.test", false, 1, false},
    {"RBL off", "", "", "", "", "W", "192.0.2.10", "mail.out.test", false, 0, false},
    {"HELO name resolves to the client", "", "", "", "", "H", "192.0.2.10", "mail.out.test",
     false, 0, false},
    {"HELO name not the client's", "", "", "", "", "H", "192.0.2.30", "mail.out.test", false, 1,
     false},
    {"HELO name that does not resolve", "", "", "", "", "H", "192.0.2.10", "ghost.test", false,
     1, false},
    {"reverse name begins with the HELO name", "", "", "", "", "R", "192.0.2.10",
     "mail.out.test", false, 0, false},
    {"HELO name only the first label of the reverse name", "", "", "", "", "R", "192.0.2.10",
     "MAIL", false, 0, false},
    {"reverse name of another host", "", "", "", "", "R", "192.0.2.30", "mail.out.test", false, 1,
     false},
    {"no reverse name", "", "", "", "", "R", "192.0.2.20", "mail.out.test", false, 1, false},
};

class ScreenTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    DomainListOps ops{[](const char *path, const char *, int) {
                        // Picks the text by the path alone: store/a.test/whitelist.xml gets
                        // g_domain_white, and a path without "white" in it gets g_domain_black.
                        std::string name = path;
                        return parse_list(name.find("white") != std::string::npos
                                              ? g_domain_white
                                              : g_domain_black);
                      },
                      [](BlackList *list) { delete list; }};
    domain_set_list_ops(&ops);
    scorelist_set_ops(&kHooks);
    dnsbl_fake_install(kZone);
    make_dirs("store/a.test");
  }
  void TearDown() override {
    scorelist_set_ops(nullptr);
    dnsbl_set_ops(nullptr);
    (void)domain_table_load_xml(domain_table(), "", 0);
    // Goes after the table load above, so the delete function is still installed if that load
    // drops a.test's lists.
    domain_set_list_ops(nullptr);
    g_system_white.reset();
    g_system_black.reset();
    DirTest::TearDown();
  }
  // A session of the case at DATA, with the case's lists in place.
  std::unique_ptr<SmtpSession> session_for(const Case &c) {
    g_system_white.reset(parse_list(c.system_white));
    g_system_black.reset(parse_list(c.system_black));
    // Set before the table is loaded, because the loader reads these texts at the moment it is
    // called.
    g_domain_white = c.domain_white;
    g_domain_black = c.domain_black;
    // The contents do not matter: the installed loader takes the list from the texts above.
    write("store/a.test/whitelist.xml", "");
    write("store/a.test/blacklist.xml", "");
    EXPECT_TRUE(domain_table_load_xml(domain_table(), "<domains><domain NAME=\"a.test\"/></domains>", 0));
    // One test runs several cases against the same table, so a.test's lists are read again to pick
    // up this case's texts.
    domain_reload_lists(domain_table(), 0);
    // A copy, so the switches set for a case stay with its session and do not change the server's
    // shared configuration.
    auto config = std::make_shared<ServerConfig>(*server_config());
    std::string checks = c.checks;
    // Each letter is looked for on its own: "WB" turns RWL and RBL on and leaves the HELO and
    // reverse checks off.
    config->antispam.enable_rwl = checks.find('W') != std::string::npos;
    config->antispam.enable_rbl = checks.find('B') != std::string::npos;
    config->antispam.verify_helo_domain = checks.find('H') != std::string::npos;
    config->antispam.perform_reverse_dns_lookup = checks.find('R') != std::string::npos;
    config->antispam.rwl = "rwl.test";
    // kZone has answers under rbl.test and none under none.test, so the RBL case blocks only if
    // the second zone of the list is asked too.
    config->antispam.rbl = "none.test; rbl.test";
    auto session = std::make_unique<SmtpSession>();
    session->config = config;
    session->whitelisted = c.whitelisted_at_connect;
    snprintf(session->peer_ip, sizeof session->peer_ip, "%s", c.ip);
    snprintf(session->helo_name, sizeof session->helo_name, "%s", c.helo);
    snprintf(session->client_domain, sizeof session->client_domain, "out.test");
    snprintf(session->tx.dest_domain, sizeof session->tx.dest_domain, "a.test");
    session->tx.sender = "s@out.test";
    return session;
  }
};

TEST_F(ScreenTest, Order) {
  for (const Case &c : kCases) {
    std::unique_ptr<SmtpSession> session = session_for(c);
    EXPECT_EQ(smtpd_antispam_checks(session.get()), c.verdict) << c.name;
    EXPECT_EQ(smtpd_whitelisted(session.get()), c.whitelisted) << c.name;
  }
}

// A white list passes one sender, not the session: the next transaction's
// sender is screened afresh.
TEST_F(ScreenTest, WhiteListedSenderDoesNotCarryIntoTheNextTransaction) {
  Case c{"white, then black", "address s@out.test", "address x@out.test", "", "", "",
         "192.0.2.10", "mail.out.test", false, 2, true};
  std::unique_ptr<SmtpSession> session = session_for(c);
  EXPECT_EQ(smtpd_antispam_checks(session.get()), 2);
  smtpd_reset_transaction(session.get());
  session->tx.sender = "x@out.test";
  EXPECT_FALSE(smtpd_whitelisted(session.get()));
  EXPECT_EQ(smtpd_antispam_checks(session.get()), 1);
}

// A resolver that answers nothing: the lists count as not listed, the HELO
// name as not the client's, and a missing reverse name blocks.
TEST_F(ScreenTest, DnsFailures) {
  // Replaces kZone with an empty zone; SetUp installs kZone again for the next test.
  dnsbl_fake_install({});
  const struct {
    const char *checks;
    int verdict;
  } cases[] = {{"WB", 0}, {"H", 1}, {"R", 1}};
  for (const auto &row : cases) {
    // The last two values are not read in this test; row.verdict is the expected result.
    Case c{"no answers", "", "", "", "", row.checks, "192.0.2.10", "mail.out.test", false, 0,
           false};
    std::unique_ptr<SmtpSession> session = session_for(c);
    EXPECT_EQ(smtpd_antispam_checks(session.get()), row.verdict) << row.checks;
  }
}

}  // namespace
