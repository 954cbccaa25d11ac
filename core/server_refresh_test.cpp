// The refresh pass: a changed file is reloaded once, also when rewritten
// within the same second; a file that fails to load keeps its stamp and is
// tried again; auth types other than DB leave domains.xml alone; the pools
// are resized only after server.xml; the update thread's periods.
#include "core/server_refresh.h"

#include "core/alias.h"
#include "core/dir_testing.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// The resizes asked for; they run on the refresh module's own thread.
std::mutex g_resized_mutex;
std::vector<int> g_resized;
std::atomic<bool> g_resize_blocked{false};

void record_resize(int n) {
  // A pool resize waits for the sessions on its old workers.
  for (int i = 0; i < 500 && g_resize_blocked.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::lock_guard<std::mutex> lock(g_resized_mutex);
  g_resized.push_back(n);
}

// The resizes seen once count of them arrived (at most 5 s).
std::vector<int> resized(size_t count) {
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard<std::mutex> lock(g_resized_mutex);
      if (g_resized.size() >= count) return g_resized;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> lock(g_resized_mutex);
  return g_resized;
}

struct Refresh : DirTest {
  ServerRefresh *refresh = nullptr;
  void SetUp() override {
    DirTest::SetUp();
    make_dirs("conf");
    write("conf/alias.xml", alias("a@d.test", "one@d.test"));
    write("conf/server.xml", "<CORVANE><SMTPSERVER><MAX_SMTP_THREADS>7</MAX_SMTP_THREADS>"
                             "</SMTPSERVER></CORVANE>");
    ServerRefreshOps ops{};
    ops.resize_smtp_pool = record_resize;
    server_refresh_set_ops(&ops);
    g_resize_blocked = false;
    {
      std::lock_guard<std::mutex> lock(g_resized_mutex);
      g_resized.clear();
    }
    refresh = server_refresh_new(base.c_str());
  }
  void TearDown() override {
    g_resize_blocked = false;
    server_refresh_stop();  // the resize thread ends
    server_refresh_free(refresh);
    server_refresh_set_ops(nullptr);
    (void)alias_list_load(alias_list(), "<aliaslist/>", 0);
    DirTest::TearDown();
  }
  static std::string alias(const char *name, const char *target) {
    return std::string("<aliaslist><alias name=\"") + name + "\" useraccount=\"" + target +
           "\" type=\"alias\"/></aliaslist>";
  }
  std::string target_of(const char *name) {
    AliasRecord record;
    return alias_list_find(alias_list(), name, &record) ? record.useraccount : "(none)";
  }
  // Sets the file's modification time to the whole second before now plus ns.
  void stamp(const std::string &relative, int ns) {
    auto now = std::filesystem::file_time_type::clock::now();
    auto second = std::chrono::floor<std::chrono::seconds>(now) - std::chrono::seconds(1);
    std::filesystem::last_write_time(base + relative, second + std::chrono::nanoseconds(ns));
  }
};

TEST_F(Refresh, ChangedFilesReloadOnceAndFailuresAreRetried) {
  EXPECT_EQ(server_refresh_pass(refresh), 0);  // nothing changed since the watcher began
  struct Step {
    const char *text;  // new alias.xml, null: touched only
    int ns;            // modification time within the same second
    int reloaded;
    const char *target;
  } steps[] = {
      {"two", 100, 1, "two@d.test"},
      {nullptr, 100, 0, "two@d.test"},   // same time and size: nothing to do
      {"six", 200, 1, "six@d.test"},     // same size, same second, later by 100 ns
      {"<aliaslist><alias>", 300, 0, "six@d.test"},  // does not parse: old list stays
      {nullptr, 300, 0, "six@d.test"},   // tried again, fails again
      {"ten", 300, 1, "ten@d.test"},     // mended: loaded
  };
  for (const Step &s : steps) {
    SCOPED_TRACE(s.target);
    if (s.text)
      write("conf/alias.xml", s.text[0] == '<' ? s.text : alias("a@d.test", (std::string(s.text) + "@d.test").c_str()));
    stamp("conf/alias.xml", s.ns);
    EXPECT_EQ(server_refresh_pass(refresh), s.reloaded);
    EXPECT_EQ(target_of("a@d.test"), s.target);
  }
  EXPECT_TRUE(resized(0).empty());
}

TEST_F(Refresh, ServerXmlResizesPoolsAndDomainsFollowTheAuthType) {
  stamp("conf/server.xml", 5);  // touched: read again once
  EXPECT_EQ(server_refresh_pass(refresh), 1);
  EXPECT_EQ(server_config()->smtp.max_threads, 7);
  EXPECT_EQ(resized(1), std::vector<int>{7});
  EXPECT_EQ(server_refresh_pass(refresh), 0);
  // With accounts from elsewhere than the domain file, a new domains.xml is
  // not read.
  write("conf/server.xml", "<CORVANE><GENERAL><USER_AUTH_TYPE>LDAP_SIMPLE</USER_AUTH_TYPE>"
                           "</GENERAL></CORVANE>");
  EXPECT_EQ(server_refresh_pass(refresh), 1);
  ASSERT_NE(server_config()->general.user_auth_type, 0);
  write("conf/domains.xml", "<domains><domain NAME=\"new.test\" DEFAULT=\"TRUE\"/></domains>");
  EXPECT_EQ(server_refresh_pass(refresh), 0);
}

TEST_F(Refresh, AResizeThatWaitsForSessionsDoesNotHoldUpThePasses) {
  g_resize_blocked = true;
  stamp("conf/server.xml", 5);
  EXPECT_EQ(server_refresh_pass(refresh), 1);
  // The first resize waits; the passes go on and see the next change.
  write("conf/server.xml", "<CORVANE><SMTPSERVER><MAX_SMTP_THREADS>9</MAX_SMTP_THREADS>"
                           "</SMTPSERVER></CORVANE>");
  write("conf/alias.xml", alias("a@d.test", "later@d.test"));
  EXPECT_EQ(server_refresh_pass(refresh), 2);
  EXPECT_EQ(target_of("a@d.test"), "later@d.test");
  EXPECT_TRUE(resized(0).empty());
  g_resize_blocked = false;
  // Then the pool takes the size now configured (a request made while a
  // resize runs is done after it; two close together may become one).
  bool nine = false;
  for (int i = 0; i < 500 && !nine; ++i) {
    std::vector<int> seen = resized(1);
    nine = !seen.empty() && seen.back() == 9;
    if (!nine) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(nine);
}

TEST(ServerUpdate, PeriodsDecideWhatRuns) {
  static int rules, virus;
  ServerRefreshOps ops{};
  ops.antispam_rule_download = [] { rules++; };
  ops.virus_database_update = [] { virus++; };
  server_refresh_set_ops(&ops);
  auto saved = server_config();
  struct Case {
    int days, hours;
    int64_t now, last_rules, last_virus;
    int rules, virus;
  } cases[] = {
      {0, 0, 1000000, 0, 0, 0, 0},               // both off
      {1, 24, 1000000, 0, 0, 1, 1},              // first pass: both due
      {1, 24, 1000000, 1000000 - 86400, 1000000 - 86400, 0, 0},  // exactly one period: not yet
      {1, 24, 1000000, 1000000 - 86401, 1000000 - 3600, 1, 0},
  };
  for (const Case &c : cases) {
    auto cfg = std::make_shared<ServerConfig>(*saved);
    cfg->as.sa_upgrade_interval = c.days;
    cfg->av.freshdb_checks = c.hours;
    server_config_publish(cfg);
    rules = virus = 0;
    int64_t last_rules = c.last_rules, last_virus = c.last_virus;
    server_update_pass(c.now, &last_rules, &last_virus);
    EXPECT_EQ(rules, c.rules) << c.days << " " << c.last_rules;
    EXPECT_EQ(virus, c.virus) << c.hours << " " << c.last_virus;
    EXPECT_EQ(last_rules, c.rules ? c.now : c.last_rules);
  }
  server_config_publish(saved);
  server_refresh_set_ops(nullptr);
}

}  // namespace
