/*
 * Checks how rule addresses are split and when a downloaded file replaces the installed one. The
 * first test is a plain table of addresses. The second runs sa_rules_download against a local fake
 * HTTP server and looks at the return code, the installed file, the temporary file and the number
 * of requests. Its cases share one directory and one server, so both are put back to a known state
 * before each case.
 */
#include "filtering/classifiers/sa_rules.h"

#include "filtering/http/http_testing.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/sys/test_temp_dir.h"

#include <gtest/gtest.h>

namespace {

TEST(SaRulesUrl, Split) {
  struct {
    const char *url;
    bool ok;
    bool tls;
    const char *host;
    int port;
    const char *path, *file;
  } cases[] = {
      {"http://rules.test/sa/local.cf", true, false, "rules.test", 80, "sa/local.cf", "local.cf"},
      {"HTTP://rules.test:8080/local.cf", true, false, "rules.test", 8080, "local.cf", "local.cf"},
      {"https://rules.test/a/b/c.cf", true, true, "rules.test", 443, "a/b/c.cf", "c.cf"},
      {"https://rules.test:8443/c.cf", true, true, "rules.test", 8443, "c.cf", "c.cf"},
      {"http://rules.test/dir/", false, false, "", 0, "", ""},
      {"http://rules.test/", false, false, "", 0, "", ""},
      {"http://rules.test", false, false, "", 0, "", ""},
      {"http:///local.cf", false, false, "", 0, "", ""},
      {"ftp://rules.test/local.cf", false, false, "", 0, "", ""},
      {"rules.test/local.cf", false, false, "", 0, "", ""},
      {"http://rules.test/a/..", false, false, "", 0, "", ""},
  };
  for (const auto &c : cases) {
    SaRulesUrl u;
    EXPECT_EQ(sa_rules_parse_url(c.url, &u), c.ok) << c.url;
    // A refused address may leave fields half filled, so they are compared only for accepted ones.
    if (!c.ok) continue;
    EXPECT_EQ(u.tls, c.tls) << c.url;
    EXPECT_EQ(u.host, c.host) << c.url;
    EXPECT_EQ(u.port, c.port) << c.url;
    EXPECT_EQ(u.path, c.path) << c.url;
    EXPECT_EQ(u.file, c.file) << c.url;
  }
}

class SaRulesTest : public TempDirTest {};

// The SHA-256 digest of kRules (upper case: any case matches).
const char kRules[] = "score RULE 1.0\n";
// Must be computed anew whenever kRules changes, or the "good" case fails.
const char kDigest[] = "771E0B0CF080A0EBD04B5E961758221243A45DB85897CE07005C29D21B793102";

TEST_F(SaRulesTest, InstalledOnlyWhenWholeAndExpected) {
  ASSERT_EQ(Sys_x_MakeDir(path("rules").c_str()), 0);
  FakeHttpServer server;
  std::string url = "http://" + server.mirror() + "/sa/local.cf";
  std::string good = FakeHttpServer::ok(kRules);
  struct {
    const char *name;
    std::string reply;
    std::string digest;
    // 0 means the default cap; the 4 used below is less than the 15 bytes of kRules.
    int64_t cap;
    bool installed;
    // 0 where the digest text is refused before connecting, 1 otherwise: a failed download isn't
    // tried again.
    size_t requests;
  } cases[] = {
      {"no digest configured", good, "", 0, false, 0},
      {"digest not hex", good, std::string(64, 'z'), 0, false, 0},
      {"wrong digest", good, std::string(64, 'a'), 0, false, 1},
      {"not found", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", kDigest, 0, false, 1},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 99\r\n\r\n" + std::string(kRules),
       kDigest, 0, false, 1},
      {"no length", "HTTP/1.0 200 OK\r\n\r\n" + std::string(kRules), kDigest, 0, false, 1},
      {"over the cap", good, kDigest, 4, false, 1},
      {"good", good, kDigest, 0, true, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    server.reset();
    server.set("/sa/local.cf", c.reply);
    // Restores the old file each time, so that a replaced or damaged one shows up whatever the
    // case before did.
    put("rules/local.cf", "old rules\n");
    int rc = sa_rules_download(url, c.digest, path("rules/"), c.cap);
    EXPECT_EQ(rc == 0, c.installed);
    EXPECT_EQ(get("rules/local.cf"), c.installed ? kRules : "old rules\n");
    EXPECT_EQ(server.requests().size(), c.requests);
    // Holds for success, where the file was renamed, and for failure, where it was deleted or
    // never made.
    EXPECT_EQ(get("rules/.local.cf.download"), "");
  }
  // A path ending in "/" asks for nothing.
  server.reset();
  // The digest is valid here, so the refusal can come only from the address.
  EXPECT_NE(sa_rules_download("http://" + server.mirror() + "/sa/", kDigest, path("rules/"), 0), 0);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
