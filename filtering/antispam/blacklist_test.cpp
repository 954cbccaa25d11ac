// Score lists: the file forms, the membership and score questions, the DNS
// list zones, and a reload that fails or runs under a reader.
#include "filtering/antispam/blacklist.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "foundation/sys/test_temp_dir.h"
#include "foundation/text/str.h"
#include "transport/dnsbl/dnsbl.h"

namespace {

// Checks the score lists from XML text to answers. Most tests build a list in memory through
// parsed and compare counts, matches, sums and description texts, often row by row from a table.
// ZoneTest swaps the DNS lookup for fake_a, which answers from g_listed and records each name in
// g_asked, so zone scoring runs without a network. The file tests write real files in a temporary
// directory to exercise reloads.
uint32_t ip(const char *text) { return Sys_x_InetAddr(text); }

// Parse errors are not reported: null is published and the list simply has no rules, so a typo in
// a test's XML shows up as failed matches.
BlackList *parsed(BlackList *list, const std::string &xml, const char *root) {
  blacklist_publish(list, blacklist_parse(xml.c_str(), root, nullptr));
  return list;
}

TEST(BlackListTest, FileForms) {
  const struct {
    const char *name, *xml, *root;
    size_t ips, addresses, domains;
  } cases[] = {
      {"three kinds", "<blacklist><ip>10.0.0.0/255.0.0.0</ip><address>a@b</address>"
                      "<domain>b.example</domain></blacklist>",
       "blacklist", 1, 1, 1},
      {"root and element names compared as prefixes",
       "<spamsourcelist><ipaddr>10.0.0.1</ipaddr><addresses>x</addresses>"
       "<domains>y</domains></spamsourcelist>",
       "spamsource", 1, 1, 1},
      {"other root is empty", "<list><ip>10.0.0.1</ip></list>", "blacklist", 0, 0, 0},
      {"prefix length mask and bad address dropped",
       "<blacklist><ip>10.0.0.0/8</ip><ip>300.0.0.1</ip><ip>10.0.0.1</ip></blacklist>",
       "blacklist", 1, 0, 0},
      {"elements without a text and unknown elements ignored",
       "<blacklist><address/><address><x>y</x></address><other>z</other></blacklist>",
       "blacklist", 0, 0, 0},
  };
  for (const auto &c : cases) {
    auto rules = blacklist_parse(c.xml, c.root, nullptr);
    // ASSERT ends the test on a null set, which the size checks below would otherwise dereference.
    ASSERT_TRUE(rules) << c.name;
    EXPECT_EQ(rules->ip.size(), c.ips) << c.name;
    EXPECT_EQ(rules->address.size(), c.addresses) << c.name;
    EXPECT_EQ(rules->domain.size(), c.domains) << c.name;
  }
  std::string error;
  // The unclosed elements make the text malformed, which must give null and an error text, unlike
  // a wrong root, which gives an empty set.
  EXPECT_FALSE(blacklist_parse("<blacklist><ip>", "blacklist", &error));
  EXPECT_FALSE(error.empty());
}

TEST(BlackListTest, Attributes) {
  // The mixed-case values "txt", "Email" and "TRUE" show that case is ignored, "a&amp;b" that
  // entities are decoded, and the three stars that all leading ones go.
  auto rules = blacklist_parse(
      "<l><domain score=\"2.5\" dnstype=\"txt\" contentrbltype=\"Email\" subtest=\"a&amp;b\" "
      "desc=\"d\" pcre=\"TRUE\">***x.example</domain><ip score=\"1\">192.0.2.1</ip></l>",
      "l", nullptr);
  ASSERT_TRUE(rules);
  ASSERT_EQ(rules->domain.size(), 1u);
  const RuleItem &r = rules->domain[0];
  EXPECT_EQ(r.pattern, "x.example");
  EXPECT_FLOAT_EQ(r.score, 2.5f);
  EXPECT_EQ(r.dns_type, 1);
  EXPECT_EQ(r.content_kind, 1);
  EXPECT_EQ(r.subtest, "a&b");
  EXPECT_EQ(r.description, "d");
  EXPECT_TRUE(r.regex);
  ASSERT_EQ(rules->ip.size(), 1u);
  EXPECT_FLOAT_EQ(rules->ip[0].score, 1.0f);
}

TEST(BlackListTest, Membership) {
  BlackList list;
  // The address rule is stored as "@spam.example" once its star is removed. "mx12.host.org" does
  // not end with the text of the pcre rule, so a match there proves that the flag selects the
  // regular expression.
  parsed(&list,
         "<l><ip>10.0.0.0/255.0.0.0</ip><address>*@spam.example</address>"
         "<domain>bad.example</domain><domain pcre=\"true\">^mx[0-9]+\\.</domain></l>",
         "l");
  const struct {
    const char *name;
    // The text questions share one signature, so a single table can drive them all through this
    // pointer.
    bool (*match)(const BlackList *, const char *);
    const char *text;
    bool expected;
  } cases[] = {
      {"address rule without its stars matches inside", blacklist_match_address,
       "joe@spam.example", true},
      {"address rule ignores case", blacklist_match_address, "JOE@SPAM.EXAMPLE", true},
      {"other address", blacklist_match_address, "joe@ham.example", false},
      {"domain rule is found anywhere", blacklist_match_domain, "mail.bad.example", true},
      {"suffix: host below the domain", blacklist_match_domain_suffix, "mail.bad.example", true},
      {"suffix: not a suffix", blacklist_match_domain_suffix, "bad.example.org", false},
      {"suffix: pcre rule is an expression", blacklist_match_domain_suffix, "mx12.host.org",
       true},
      {"null text", blacklist_match_address, nullptr, false},
  };
  for (const auto &c : cases) EXPECT_EQ(c.match(&list, c.text), c.expected) << c.name;
  EXPECT_TRUE(blacklist_match_ip(&list, ip("10.1.2.3")));
  EXPECT_FALSE(blacklist_match_ip(&list, ip("11.1.2.3")));
  EXPECT_TRUE(blacklist_has_domain_rules(&list));
  // Never loaded, so its rules pointer is null and not merely an empty set.
  BlackList empty;
  EXPECT_FALSE(blacklist_match_address(&empty, "joe@spam.example"));
  EXPECT_FALSE(blacklist_match_ip(nullptr, ip("10.1.2.3")));
  EXPECT_FALSE(blacklist_has_rules(&empty));
}

TEST(BlackListTest, ScoresAndDescriptions) {
  BlackList list;
  parsed(&list,
         "<l><address score=\"2\">spam</address><address score=\"3\">example</address>"
         "<address score=\"7\">other</address><ip score=\"1.5\">192.0.2.0/255.255.255.0</ip>"
         "<ip score=\"1\">192.0.2.9</ip></l>",
         "l");
  std::string desc;
  // "spam" (2) and "example" (3) both occur in the text and add up to 5; "other" (7) does not
  // occur and is missing from the description too.
  EXPECT_FLOAT_EQ(blacklist_score_address(&list, "a@spam.example", true, &desc), 5.0f);
  EXPECT_EQ(desc, "spam;2.000000;example;3.000000");
  desc = "before";
  EXPECT_FLOAT_EQ(blacklist_score_ip(&list, ip("192.0.2.9"), true, &desc), 2.5f);
  EXPECT_EQ(desc, "before;192.0.2.0/255.255.255.0;1.500000;192.0.2.9;1.000000");
  desc.clear();
  // Without want the sum must stay 5 while the description is left untouched.
  EXPECT_FLOAT_EQ(blacklist_score_address(&list, "a@spam.example", false, &desc), 5.0f);
  EXPECT_EQ(desc, "");
  EXPECT_FLOAT_EQ(blacklist_score_address(&list, nullptr, true, &desc), 0.0f);
}

// DNS answers of the fake: names listed with an A answer.
std::set<std::string> g_listed;
// Names in the order they were asked, which lets a test prove that no question was sent. File
// scope is needed because fake_a is a plain function and can capture nothing.
std::vector<std::string> g_asked;

int fake_a(const char *name, char **out) {
  g_asked.push_back(name);
  // An unlisted name fails with -1 and leaves *out unwritten; a listed one gives 0 and an address
  // text.
  if (!g_listed.count(name)) return -1;
  *out = str_dup("127.0.0.2");
  return 0;
}

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both globals outlive a test, so each test starts by emptying what the one before left.
    g_listed.clear();
    g_asked.clear();
    // Static storage keeps the table valid after SetUp returns, whether or not dnsbl_set_ops
    // copies it.
    static const DnsblOps ops = {fake_a, nullptr, nullptr};
    dnsbl_set_ops(&ops);
  }
  void TearDown() override { dnsbl_set_ops(nullptr); }
};

TEST_F(ZoneTest, RblZonesScoreTheReversedAddress) {
  BlackList list;
  parsed(&list,
         "<rblscore><domain score=\"4\">rbl.one</domain><domain score=\"2\">rbl.two</domain>"
         "</rblscore>",
         "rblscore");
  g_listed = {"10.2.0.192.rbl.two"};
  std::string desc;
  EXPECT_FLOAT_EQ(blacklist_score_rbl(&list, ip("192.0.2.10"), true, &desc), 2.0f);
  EXPECT_EQ(desc, "rbl.two;2.000000");
  // The query above filled the record; it must be empty again for the check below to mean
  // anything.
  g_asked.clear();
  EXPECT_FLOAT_EQ(blacklist_score_rbl(&list, 0xFFFFFFFFu, true, &desc), 0.0f);
  EXPECT_TRUE(g_asked.empty()) << "the invalid address asks nothing";
}

TEST_F(ZoneTest, ContentZonesByKind) {
  BlackList list;
  parsed(&list,
         "<contentrblscore><domain score=\"3\">uri.zone</domain>"
         "<domain score=\"9\" contentrbltype=\"EMAIL\">mail.zone</domain></contentrblscore>",
         "contentrblscore");
  g_listed = {"spam.example.uri.zone", "spam.example.mail.zone", "4.3.2.1.uri.zone"};
  const struct {
    const char *name;
    int kind;
    float score;
    const char *desc;
  } cases[] = {
      {"spam.example", 0, 3, "uri.zone|spam.example;3.000000"},
      {"spam.example", 1, 9, "mail.zone|spam.example;9.000000"},
      {"1.2.3.4", 0, 3, "uri.zone|1.2.3.4;3.000000"},
      {"ham.example", 0, 0, ""},
  };
  for (const auto &c : cases) {
    std::string desc;
    EXPECT_FLOAT_EQ(blacklist_score_content(&list, c.name, c.kind, true, &desc), c.score)
        << c.name;
    EXPECT_EQ(desc, c.desc) << c.name;
  }
}

class BlackListFileTest : public TempDirTest {};

TEST_F(BlackListFileTest, FailedReloadKeepsTheRulesAndReadersKeepTheirSnapshot) {
  put("l.xml", "<blacklist><address>one</address></blacklist>");
  BlackList list;
  EXPECT_EQ(blacklist_load_xml(&list, path("l.xml").c_str(), "blacklist", 0), 0);
  EXPECT_NE(blacklist_file_time(&list), 0);
  // Taken while "one" is current; this reference must outlast the later swap to "two".
  auto held = blacklist_rules(&list);
  put("l.xml", "<blacklist><address>two");
  // The broken text returns 1 and publishes nothing, so "one" still matches.
  EXPECT_EQ(blacklist_load_xml(&list, path("l.xml").c_str(), "blacklist", 0), 1);
  EXPECT_TRUE(blacklist_match_address(&list, "one"));
  put("l.xml", "<blacklist><address>two</address></blacklist>");
  EXPECT_EQ(blacklist_load_xml(&list, path("l.xml").c_str(), "blacklist", 0), 0);
  EXPECT_TRUE(blacklist_match_address(&list, "two"));
  EXPECT_FALSE(blacklist_match_address(&list, "one"));
  // A reader's snapshot taken before the swap is still whole.
  ASSERT_EQ(held->address.size(), 1u);
  EXPECT_EQ(held->address[0].pattern, "one");
  // An unreadable file counts as 0, not as an error, and "two" stays in force.
  EXPECT_EQ(blacklist_load_xml(&list, path("missing.xml").c_str(), "blacklist", 0), 0);
  EXPECT_TRUE(blacklist_match_address(&list, "two"));
}

}  // namespace
