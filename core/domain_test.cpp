/*
 * Checks the domain table from XML text to answers: choice of default, lookup by list and by map,
 * attribute parsing, aliases, directories, sending limits and list reloads. Most tests load a
 * small domains text into a private table with delay 0 and then query it. Because that delay gives
 * the old set no extra time, pointers from domain_table_find are used only until the next load,
 * and a record needed longer is held. The virtual-domain map and the list functions are
 * process-wide, so the tests that set them clear them at the end.
 */
#include "core/domain.h"

#include "core/dir_testing.h"
#include "core/vdomain.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

// The elements are joined unescaped, so callers pass finished XML.
std::string domains_xml(const std::vector<std::string> &elements) {
  std::string xml = "<domains>";
  for (const std::string &e : elements) xml += e;
  return xml + "</domains>";
}

std::string plain(const std::string &name) { return "<domain NAME=\"" + name + "\"/>"; }

// Gives each test its own empty table, so loads do not carry over through domain_table(). The
// table is made after the base fixture publishes its configuration and freed before that is
// restored.
class DomainTest : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    table = domain_table_new();
  }
  void TearDown() override {
    domain_table_free(table);
    DirTest::TearDown();
  }
  DomainTable *table = nullptr;
};

// Covers the order of choice: a record flagged exactly "TRUE", else the first record, else "root".
// The third case shows that "true" in lower case falls back to the first.
TEST_F(DomainTest, DefaultDomain) {
  struct Case {
    std::vector<std::string> elements;
    const char *expected;
  } cases[] = {
      {{plain("a.test"), plain("b.test")}, "a.test"},
      {{plain("a.test"), "<domain NAME=\"b.test\" DEFAULT=\"TRUE\"/>"}, "b.test"},
      {{plain("a.test"), "<domain NAME=\"b.test\" DEFAULT=\"true\"/>"}, "a.test"},
      {{}, "root"},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(domain_table_load_xml(table, domains_xml(c.elements).c_str(), 0));
    ASSERT_NE(domain_table_default(table), nullptr);
    EXPECT_EQ(domain_table_default(table)->name, c.expected);
    // Upper case on purpose: "root" is found in any spelling, like a domain from the file.
    const DomainRecord *root = domain_table_find(table, "ROOT");
    ASSERT_NE(root, nullptr);
    EXPECT_TRUE(root->is_system);
    EXPECT_EQ(root->helo_domain, "root");
  }
  // Empty text loads successfully and gives "root" alone, which is what set-up relies on when the
  // file is missing.
  ASSERT_TRUE(domain_table_load_xml(table, "", 0));
  EXPECT_EQ(domain_table_default(table)->name, "root");
}

TEST_F(DomainTest, CaseFoldingByListAndByMap) {
  // Four domains are searched by walking the list, five through the map.
  for (int count : {4, 5}) {
    std::vector<std::string> elements;
    // Loaded in mixed case, while the lookups below expect the stored name in lower case.
    for (int i = 0; i < count; ++i) elements.push_back(plain("Dom" + std::to_string(i) + ".TEST"));
    ASSERT_TRUE(domain_table_load_xml(table, domains_xml(elements).c_str(), 0));
    for (int i = 0; i < count; ++i) {
      std::string n = std::to_string(i);
      for (std::string spelling : {"dom" + n + ".test", "DOM" + n + ".TEST", "dOm" + n + ".Test"}) {
        const DomainRecord *found = domain_table_find(table, spelling.c_str());
        ASSERT_NE(found, nullptr) << count << " " << spelling;
        EXPECT_EQ(found->name, "dom" + n + ".test");
      }
    }
    EXPECT_EQ(domain_table_find(table, "other.test"), nullptr) << count;
    EXPECT_EQ(domain_table_find(table, nullptr), nullptr);
  }
}

TEST_F(DomainTest, AttributesAndLimits) {
  ASSERT_TRUE(domain_table_load_xml(
      table,
      "<domains><domain NAME=\"a.test\" HELODOMAIN=\"mx.a.test\" STATE=\"3\" "
      "sendmail_freq=\"10/60\" daymails=\"100\" smail_bind_ip=\"127.0.0.2\" MODIFYTIME=\"99\">"
      "<TXTFOOTNOTE>bye&amp;now</TXTFOOTNOTE><HTMLFOOTNOTE>&lt;b&gt;</HTMLFOOTNOTE></domain>"
      "<domain NAME=\"b.test\" sendmail_freq=\"/60\" smail_bind_ip=\"host\"/>"
      "<domain NAME=\"c.test\" sendmail_freq=\"10/\"/></domains>",
      0));
  const DomainRecord *a = domain_table_find(table, "a.test");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->helo_domain, "mx.a.test");
  EXPECT_EQ(a->state, 3);
  EXPECT_EQ(a->freq_count, 10);
  EXPECT_EQ(a->freq_seconds, 60);
  EXPECT_EQ(a->daymails, 100);
  EXPECT_EQ(a->daymails_period, 86400);
  // 127 is 0x7F in the lowest byte and the final 2 lands in the highest.
  EXPECT_EQ(a->bind_ip_number, 0x0200007Fu);
  EXPECT_EQ(a->txt_footer, "bye&now");
  EXPECT_EQ(a->html_footer, "<b>");
  // A slash at either end makes the whole limit invalid, so neither number is taken over.
  for (const char *name : {"b.test", "c.test"}) {
    const DomainRecord *r = domain_table_find(table, name);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->freq_count, 0) << name;
    EXPECT_EQ(r->freq_seconds, 0) << name;
  }
  EXPECT_EQ(domain_table_find(table, "b.test")->bind_ip_number, 0xFFFFFFFFu);

  // The eleventh send within 60 s is over the limit of 10.
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(domain_freq_check(a), 0) << i;
  EXPECT_EQ(domain_freq_check(a), 11);
  // A record without a valid limit is not counted at all.
  EXPECT_EQ(domain_freq_check(domain_table_find(table, "b.test")), 0);
}

// A failed parse must leave the published set alone, and a held record must outlive the set it
// came from.
TEST_F(DomainTest, ParseErrorKeepsTheTable) {
  ASSERT_TRUE(domain_table_load_xml(table, domains_xml({plain("a.test")}).c_str(), 0));
  EXPECT_FALSE(domain_table_load_xml(table, "<domains><domain NAME=", 0));
  EXPECT_NE(domain_table_find(table, "a.test"), nullptr);
  // A record kept by a holder survives the next load.
  std::shared_ptr<const DomainRecord> held = domain_table_hold(table, "a.test");
  ASSERT_TRUE(domain_table_load_xml(table, domains_xml({plain("b.test")}).c_str(), 0));
  EXPECT_EQ(domain_table_find(table, "a.test"), nullptr);
  EXPECT_EQ(held->name, "a.test");
}

// Reloads the same five domains on one thread while another looks them up; five is enough to go
// through the map. A lookup that finds no record or no default would mean a set was visible before
// it was complete.
TEST_F(DomainTest, LookupsDuringReloadsAlwaysFindALocalDomain) {
  std::string xml = domains_xml({plain("a.test"), plain("b.test"), plain("c.test"),
                                 plain("d.test"), plain("e.test")});
  ASSERT_TRUE(domain_table_load_xml(table, xml.c_str(), 0));
  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < 300; ++i) (void)domain_table_load_xml(table, xml.c_str(), 0);
    done = true;
  });
  int misses = 0, lookups = 0;
  // Continues until the reloads are over and at least 1000 lookups were made; the cap of 2000000
  // below stops it if the reloader takes very long.
  while (!done || lookups < 1000) {
    // Held rather than found, because with delay 0 a plain pointer could dangle before its name is
    // compared.
    std::shared_ptr<const DomainRecord> held = domain_table_hold(table, "C.test");
    if (!held || held->name != "c.test") ++misses;
    if (!domain_table_default(table)) ++misses;
    ++lookups;
    if (lookups > 2000000) break;
  }
  reloader.join();
  EXPECT_EQ(misses, 0);
}

// Both names differ in case from the lookup and from the stored domain, so folding is tested on
// each side. domain_table_hold asks the process-wide map, so the alias must be loaded there and
// removed again.
TEST_F(DomainTest, VirtualDomainFallsBackToItsRealDomain) {
  ASSERT_TRUE(domain_table_load_xml(table, domains_xml({plain("real.test")}).c_str(), 0));
  ASSERT_EQ(vdomain_map_load_text(vdomain_map(),
                                  "<virtualdomains><domain><virtualname>Alias.TEST</virtualname>"
                                  "<realname>REAL.test</realname></domain></virtualdomains>",
                                  "t"),
            0);
  const DomainRecord *found = domain_table_find(table, "alias.test");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->name, "real.test");
  (void)vdomain_map_load_text(vdomain_map(), "<virtualdomains/>", "t");
  // The alias was resolved at lookup time, so emptying the map is enough; the table is not
  // reloaded.
  EXPECT_EQ(domain_table_find(table, "alias.test"), nullptr);
}

TEST_F(DomainTest, DirectoryUnderFirstExistingRootAndDayLimit) {
  std::string second = base + "second/";
  // Two roots in one setting, separated by a semicolon; only the second gets a directory for
  // b.test.
  configure([&](ServerConfig &c) { c.general.maildir = store + ";" + second; });
  make_dirs("second/b.test");
  ASSERT_TRUE(domain_table_load_xml(
      table, domains_xml({"<domain NAME=\"a.test\" daymails=\"2\"/>", plain("b.test"), plain("../x")})
                 .c_str(),
      0));
  std::string dir;
  ASSERT_EQ(domain_dir_path(domain_table_find(table, "b.test"), &dir, true), 0);
  EXPECT_EQ(dir, second + "b.test/");
  ASSERT_EQ(domain_dir_path(domain_table_find(table, "a.test"), &dir, false), 0);
  EXPECT_EQ(dir, second + "a.test");  // none exists: the last root
  // The load accepts this name, but no path is built from it because the name check comes first.
  EXPECT_NE(domain_dir_path(domain_table_find(table, "../x"), &dir, false), 0);

  const DomainRecord *a = domain_table_find(table, "a.test");
  // With a limit of 2, the first call creates the file with count 1, the second raises it to 2,
  // and the third reaches 3 and reports it.
  EXPECT_EQ(domain_daymails_check(a), 0);
  EXPECT_EQ(domain_daymails_check(a), 0);
  EXPECT_EQ(domain_daymails_check(a), 3);
  EXPECT_TRUE(Sys_x_FileExists((second + "a.test/daymails.freq").c_str()));
}

// A list loader that records what it was asked.
int g_loads = 0;
int g_frees = 0;
// Hands out a plain int as the list, which works because the domain code only passes the pointer
// around; fake_free casts it back before deleting.
BlackList *fake_load(const char *, const char *, int) {
  ++g_loads;
  return reinterpret_cast<BlackList *>(new int(1));
}
void fake_free(BlackList *list) {
  ++g_frees;
  delete reinterpret_cast<int *>(list);
}

TEST_F(DomainTest, ListsReloadWhenChangedAndEmptyWhenRemoved) {
  const DomainListOps ops{fake_load, fake_free};
  domain_set_list_ops(&ops);
  g_loads = g_frees = 0;
  make_dirs("store/a.test");
  write("store/a.test/whitelist.xml", "<whitelist/>");
  ASSERT_TRUE(domain_table_load_xml(table, domains_xml({plain("a.test")}).c_str(), 0));
  const DomainRecord *a = domain_table_find(table, "a.test");
  domain_reload_lists(table, 0);
  EXPECT_EQ(g_loads, 1);
  EXPECT_NE(a->white_list.load(), nullptr);
  // The domain has no blacklist.xml and its stamp is 0, so that list is neither loaded nor
  // cleared.
  EXPECT_EQ(a->black_list.load(), nullptr);
  domain_reload_lists(table, 0);  // unchanged: not read again
  EXPECT_EQ(g_loads, 1);
  ASSERT_EQ(Sys_x_DeleteFile((store + "a.test/whitelist.xml").c_str()), 0);
  domain_reload_lists(table, 0);
  EXPECT_EQ(a->white_list.load(), nullptr);
  // The one free is the list swapped out by the removal; the first load had replaced a null
  // pointer.
  EXPECT_EQ(g_frees, 1);
  // Comes after the list is gone, so no record still needs fake_free when TearDown destroys the
  // table.
  domain_set_list_ops(nullptr);
}

}  // namespace
