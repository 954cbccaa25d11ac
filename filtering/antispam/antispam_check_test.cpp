// The anti-spam check: white lists, score sums and thresholds, the
// description, the subject prefixes, the marked copy and the control
// command's form.
#include "filtering/antispam/antispam_check.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/server_config.h"
#include "filtering/antispam/antispam_engine.h"
#include "filtering/antispam/antispam_ops.h"
#include "filtering/antispam/contentrbl.h"
#include "filtering/antispam/intent.h"
#include "filtering/antispam/scorelists.h"
#include "filtering/antispam/spam_desc.h"
#include "filtering/antispam/themelist.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/test_temp_dir.h"
#include "foundation/text/mime_words.h"
#include "foundation/text/str.h"
#include "transport/dnsbl/dnsbl.h"
#include "transport/spool/msghdr.h"
#include "transport/spool/spool_msg.h"

namespace {

// The seven fields facts_of reads: client address first, helo second, sender fifth, recipient
// sixth. The closing "remote" makes the source lists apply.
const char kRemote[] = "X-QZ: 198.51.100.7;helo.example;192.0.2.1;local.test;"
                       "joe@spam.example;ann@local.test;remote\r\n";

// Fails every lookup, so the results do not depend on a name server.
int no_dns(const char *, char **) { return -1; }

// The configuration, lists, operation tables and ready flag are global to the process. The fixture
// sets them before each test and puts them back afterwards, so that no test sees another's rules.
class CheckTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto cfg = std::make_shared<ServerConfig>();
    config_set_defaults(*cfg);
    cfg->as.mark_prefix = "[SPAM]";
    cfg->as.spam_prefix = "[MAYBE SPAM]";
    // Kept as the base that set_config copies from.
    config_ = cfg;
    server_config_publish(cfg);
    static const DnsblOps dns = {no_dns, no_dns, nullptr};
    dnsbl_set_ops(&dns);
    antispam_set_ready(true);
    for (int i = 0; i < SCORELIST_COUNT; ++i) blacklist_clear(scorelist_get(ScoreListId(i)));
  }
  // Undoes the global state before the base class removes its part. Null operations and a default
  // configuration leave nothing of this test behind.
  void TearDown() override {
    for (int i = 0; i < SCORELIST_COUNT; ++i) blacklist_clear(scorelist_get(ScoreListId(i)));
    intent_engine_clear();
    themelist_clear();
    contentrbl_clear();
    antispam_set_ops(nullptr);
    antispam_set_ready(false);
    dnsbl_set_ops(nullptr);
    auto cfg = std::make_shared<ServerConfig>();
    config_set_defaults(*cfg);
    server_config_publish(cfg);
    TempDirTest::TearDown();
  }
  void set_config(void (*change)(ServerConfig &)) {
    // Works on a copy, since a published configuration may still be held by a reader. Changes add
    // up within a test: SenderChecks sets misc_rcptnotmatch later and keeps its two earlier
    // settings.
    auto cfg = std::make_shared<ServerConfig>(*config_);
    change(*cfg);
    config_ = cfg;
    server_config_publish(cfg);
  }
  void list(ScoreListId id, const std::string &xml) {
    // The root element depends on the list, so the XML must use the matching one. Publishing
    // replaces the rules, which lets a loop test one rule after another.
    blacklist_publish(scorelist_get(id), blacklist_parse(xml.c_str(), scorelist_root(id), nullptr));
  }
  // Loads a plain message from text.
  SpoolMessage *message(const std::string &text) {
    // The caller owns the returned message and must release it with spoolmsg_free.
    put("msg.eml", text);
    return spoolmsg_load(path("msg.eml").c_str(), SPOOL_LOAD_PLAIN, 0);
  }
  struct Result {
    int answer;
    float score;
    std::string description;
    std::string copy;
    std::string subject;
  };
  // Runs one complete check on a message made from text and gathers what a caller could observe:
  // answer, score, description, copy and final subject.
  Result check(const std::string &text, bool with_copy = true) {
    std::unique_ptr<SpoolMessage, void (*)(SpoolMessage *)> m(message(text), spoolmsg_free);
    EXPECT_TRUE(m);
    if (!m) return {};
    BufFile *file = Sys_x_OpenRead(m->path);
    // -1 and "untouched" are values no check in these tests produces, so finding them afterwards
    // proves that the outputs were not assigned.
    Result r{0, -1, "untouched", "", ""};
    std::string out = path("copy.eml");
    r.answer = antispam_check_mail(file, with_copy ? out.c_str() : nullptr, &r.score, m.get(),
                                   &r.description);
    Sys_x_Close(file);
    r.copy = get("copy.eml");
    // Read from the header list after the check, because that is where the prefix is put. It is
    // decoded so that the cases can compare plain text.
    MsgHeader *subject = msghdr_find(m->headers, "Subject");
    if (subject) {
      char *decoded = mime_decode_header_words(subject->value, nullptr);
      r.subject = decoded ? decoded : "";
      Sys_x_Free(decoded);
    }
    // The copy must go, or the next check in a loop would find the file of this one.
    std::remove(out.c_str());
    return r;
  }
  std::shared_ptr<const ServerConfig> config_;
};

// xqz is a complete header line with its line break, so it can stand directly before From.
std::string mail(const char *xqz, const char *subject = "Hello") {
  return std::string(xqz) + "From: joe@spam.example\r\nTo: ann@local.test\r\nSubject: " + subject +
         "\r\n\r\nBody\r\n";
}

// Walks the total across each limit. The limits are inclusive: 3 already marks and 8 is already
// spam. At 12 the prefix is dropped, but the answer stays 1 and the copy is still written.
TEST_F(CheckTest, SourceScoresThresholdsAndPrefixes) {
  // Defaults: mark 3, spam 8, delete 12.
  const struct {
    const char *name;
    float score;
    int answer;
    const char *subject;
    bool copy;
  } cases[] = {
      {"below the mark", 2.5f, 0, "Hello", false},
      {"exactly the mark", 3, 0, "[SPAM]Hello", false},
      {"exactly spam", 8, 1, "[MAYBE SPAM]Hello", true},
      {"exactly delete: headers, no prefix", 12, 1, "Hello", true},
  };
  for (const auto &c : cases) {
    list(SCORELIST_SPAM_SOURCE, "<spamsource><address score=\"" + std::to_string(c.score) +
                                    "\">joe@spam</address></spamsource>");
    Result r = check(mail(kRemote));
    EXPECT_EQ(r.answer, c.answer) << c.name;
    EXPECT_FLOAT_EQ(r.score, c.score) << c.name;
    EXPECT_EQ(r.description, "SpamSource;" + spam_desc_score(c.score) +
                                 ";joe@spam;" + spam_desc_score(c.score))
        << c.name;
    EXPECT_EQ(r.subject, c.subject) << c.name;
    EXPECT_EQ(!r.copy.empty(), c.copy) << c.name;
    if (c.copy) {
      // rfind from position 0 returns 0 only if the copy begins with this text, so nothing may
      // precede the spam headers.
      EXPECT_EQ(r.copy.rfind("X-QZ-Spam-Type: SYSTEM\r\nX-QZ-Spam-Score: ", 0), 0u) << c.name;
      EXPECT_NE(r.copy.find("X-QZ-Spam-Desc: SpamSource;"), std::string::npos) << c.name;
      EXPECT_NE(r.copy.find("\r\n\r\nBody\r\n"), std::string::npos) << c.name;
    }
  }
}

TEST_F(CheckTest, WhiteListsPassAtOnce) {
  // A score of 20 is far above the spam value, so an answer of 0 can only come from the white
  // list.
  list(SCORELIST_SPAM_SOURCE, "<spamsource><address score=\"20\">joe@</address></spamsource>");
  const char *whites[] = {
      "<spamwhitesource><address>joe@spam.example</address></spamwhitesource>",
      "<spamwhitesource><domain>spam.example</domain></spamwhitesource>",
      "<spamwhitesource><ip>198.51.100.0/255.255.255.0</ip></spamwhitesource>",
  };
  for (const char *white : whites) {
    list(SCORELIST_SPAM_WHITE_SOURCE, white);
    Result r = check(mail(kRemote));
    EXPECT_EQ(r.answer, 0) << white;
    EXPECT_FLOAT_EQ(r.score, -1) << white;
    EXPECT_EQ(r.description, "untouched") << white;
    EXPECT_EQ(r.copy, "") << white;
  }
}

// The three source rules add up, 1 + 2 + 4 = 7, but need both conditions. The second case has
// seven fields without being remote; the third ends in "remote" with only six.
TEST_F(CheckTest, SourceListsAskOnlyForRemoteMailWithTheWholeXqz) {
  list(SCORELIST_SPAM_SOURCE,
       "<spamsource><address score=\"1\">joe@</address><domain score=\"2\">spam.example</domain>"
       "<ip score=\"4\">198.51.100.7</ip></spamsource>");
  const struct {
    const char *name;
    std::string text;
    float score;
  } cases[] = {
      {"remote, all three", mail(kRemote), 7},
      {"not remote", mail("X-QZ: 198.51.100.7;h;s;d;joe@spam.example;r;smtp\r\n"), 0},
      {"six fields", mail("X-QZ: 198.51.100.7;h;s;d;joe@spam.example;remote\r\n"), 0},
  };
  for (const auto &c : cases) EXPECT_FLOAT_EQ(check(c.text).score, c.score) << c.name;
}

TEST_F(CheckTest, ControlFormNeitherTagsNorWrites) {
  list(SCORELIST_SPAM_SOURCE, "<spamsource><address score=\"9\">joe@</address></spamsource>");
  // No output path: 9 is over the spam value of 8, so the answer is 1, yet the subject stays as it
  // was.
  Result r = check(mail(kRemote), false);
  EXPECT_EQ(r.answer, 1);
  EXPECT_EQ(r.subject, "Hello");
  EXPECT_EQ(r.copy, "");
}

TEST_F(CheckTest, NotReadyOrNoFileChecksNothing) {
  list(SCORELIST_SPAM_SOURCE, "<spamsource><address score=\"9\">joe@</address></spamsource>");
  antispam_set_ready(false);
  EXPECT_EQ(check(mail(kRemote)).description, "untouched");
  antispam_set_ready(true);
  std::unique_ptr<SpoolMessage, void (*)(SpoolMessage *)> m(message(mail(kRemote)), spoolmsg_free);
  float score = -1;
  // The engine is ready again here, so the null file alone stops the check. The score must keep
  // its -1.
  EXPECT_EQ(antispam_check_mail(nullptr, nullptr, &score, m.get(), nullptr), 0);
  EXPECT_FLOAT_EQ(score, -1);
}

TEST_F(CheckTest, SenderChecks) {
  set_config([](ServerConfig &c) {
    c.as.source_analysis_mailfromformaterror = 1;
    c.as.misc_sendself = 2;
    c.as.misc_rcptnotmatch = 0.9f;  // integer part 0: off
  });
  // The second case has a To that does not hold the recipient, and still no RCPTNOTMATCH, because
  // 0.9 leaves that test off. In the third, JOE and joe count as the same address.
  const struct {
    const char *name;
    std::string text;
    const char *description;
  } cases[] = {
      {"no From header",
       std::string(kRemote) + "To: ann@local.test\r\nSubject: x\r\n\r\nb\r\n",
       "MAILFROMFORMATERROR;1.000000"},
      {"From without a domain", std::string(kRemote) + "From: joe\r\nTo: x@y\r\n\r\nb\r\n",
       "MAILFROMFORMATERROR;1.000000"},
      {"sent to itself",
       std::string(kRemote) + "From: Joe <joe@spam.example>\r\nTo: JOE@spam.example\r\n\r\nb\r\n",
       "SENDSELF;2.000000"},
      {"ordinary", mail(kRemote), ""},
  };
  for (const auto &c : cases) EXPECT_EQ(check(c.text).description, c.description) << c.name;
  set_config([](ServerConfig &c) { c.as.misc_rcptnotmatch = 1; });
  EXPECT_EQ(check(std::string(kRemote) + "From: a@b.example\r\nTo: bob@local.test\r\n\r\nb\r\n")
                .description,
            "RCPTNOTMATCH;1.000000");
  EXPECT_EQ(check(std::string(kRemote) + "From: a@b.example\r\nCc: Ann@Local.test\r\n\r\nb\r\n")
                .description,
            "");
}

TEST_F(CheckTest, IntentAndThemesAddTheirItems) {
  set_config([](ServerConfig &c) {
    c.as.enable_intent = true;
    c.as.enable_theme = true;
  });
  // The entry is in lower case and the link says Shop.example, so the match must ignore case.
  intent_list_parse("4 shop.example/buy\n", INTENT_URL, INTENT_SET_NORMAL);
  put("themes.xml",
      "<themelist><theme name=\"pills\" score=\"2\" matchnum=\"2\"><subject>cheap pills now"
      "</subject></theme><theme name=\"none\" score=\"5\" matchnum=\"0\"><subject>cheap"
      "</subject></theme></themelist>");
  ASSERT_EQ(themelist_load(path("themes.xml").c_str(), 0), 0);
  std::string text = std::string(kRemote) +
                     "From: joe@spam.example\r\nTo: ann@local.test\r\nSubject: cheap pills\r\n"
                     "\r\nvisit http://Shop.example/buy today\r\n";
  Result r = check(text);
  // 2 for the theme "pills" and 4 for the link. The theme item comes first because themes run
  // before intent.
  EXPECT_FLOAT_EQ(r.score, 6);
  EXPECT_EQ(r.description, "THEME;2.000000;=?UTF-8?B?cGlsbHM=?=;2.000000;"
                           "Intent;4.000000;shop.example/buy;4.000000");
}

TEST_F(CheckTest, ContentLinksScoreEachRegisteredDomainOnce) {
  put("cc.lst", "COM.CN\n");
  ASSERT_EQ(contentrbl_load(CONTENTRBL_COUNTRY_CODES, path("cc.lst").c_str()), 0);
  put("wl.lst", "white.example\n");
  ASSERT_EQ(contentrbl_load(CONTENTRBL_WHITE_LIST, path("wl.lst").c_str()), 0);
  list(SCORELIST_CONTENT_RBL_SCORE,
       "<contentrblscore><domain score=\"3\">uri.zone</domain></contentrblscore>");
  // Static, because the lambda has to convert to a plain function pointer and so can't capture.
  static std::string asked;
  asked.clear();
  static const DnsblOps dns = {[](const char *name, char **) {
                                 asked += std::string(name) + " ";
                                 return -1;
                               },
                               no_dns, nullptr};
  dnsbl_set_ops(&dns);
  std::string text = std::string(kRemote) +
                     "From: a@b.example\r\nTo: ann@local.test\r\n\r\n"
                     "http://www.shop.com.cn/a http://www.shop.com.cn/b http://x.white.example/ "
                     "http://a.b.c.host.example/ http://local\r\n";
  (void)check(text);
  // The order of the lookups is checked too. The two shop links ask once, x.white.example is
  // spared by the white list, a.b.c.host.example is reduced to host.example, and "local" has no
  // registered domain.
  EXPECT_EQ(asked, "shop.com.cn.uri.zone host.example.uri.zone ");
}

TEST_F(CheckTest, SpamRulesAndOutsideClassifiersThroughTheTable) {
  static AntispamOps ops{};
  // The table is copied by antispam_set_ops, so the functions must be filled in before that call.
  ops.spam_rules_score = [](SpoolMessage *, std::string *detail) {
    *detail = ";rule one;2.000000;rule two;1.000000";
    return 3.0f;
  };
  ops.commtouch_classify = [](const char *, const char *, const char *ip, float *score) {
    EXPECT_STREQ(ip, "198.51.100.7");
    *score = 1;
    return true;
  };
  antispam_set_ops(&ops);
  set_config([](ServerConfig &c) { c.as.commtouch_enable = true; });
  // Commtouch stands in front although it runs after the spam rules.
  EXPECT_EQ(check(mail(kRemote)).description,
            "Commtouch;1.000000;SF;3.000000;rule one;2.000000;rule two;1.000000");
}

}  // namespace
