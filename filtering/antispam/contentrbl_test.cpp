// Country-code and content white-list sets, and the registered domain of a
// link host.
#include "filtering/antispam/contentrbl.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/sys/test_temp_dir.h"

namespace {

// Loads small list files from a temporary directory and checks membership and domain splitting
// through the public calls. The sets are process-wide, so each test ends by clearing them;
// otherwise entries from one test would be seen by the next.
class ContentRblTest : public TempDirTest {
 protected:
  void TearDown() override {
    contentrbl_clear();
    TempDirTest::TearDown();
  }
};

TEST_F(ContentRblTest, SetsAreWholeLinesIgnoringCase) {
  // Mixes CRLF, LF and a blank line; with the CR left on, com.cn would not be found.
  put("cc.lst", "COM.CN\r\nnet.uk\n\n");
  ASSERT_EQ(contentrbl_load(CONTENTRBL_COUNTRY_CODES, path("cc.lst").c_str()), 0);
  const struct {
    const char *text;
    bool listed;
  } cases[] = {{"com.cn", true}, {"Net.UK", true}, {"cn", false}, {"www.com.cn", false}};
  for (const auto &c : cases)
    EXPECT_EQ(contentrbl_has(CONTENTRBL_COUNTRY_CODES, c.text), c.listed) << c.text;
  EXPECT_FALSE(contentrbl_has(CONTENTRBL_WHITE_LIST, "com.cn"));
  // A missing file keeps the set loaded before.
  EXPECT_EQ(contentrbl_load(CONTENTRBL_COUNTRY_CODES, path("gone.lst").c_str()), 1);
  EXPECT_TRUE(contentrbl_has(CONTENTRBL_COUNTRY_CODES, "com.cn"));
  // The new file lacks com.cn, so that entry must vanish: a load replaces and does not merge.
  put("cc.lst", "org.au\n");
  ASSERT_EQ(contentrbl_load(CONTENTRBL_COUNTRY_CODES, path("cc.lst").c_str()), 0);
  EXPECT_FALSE(contentrbl_has(CONTENTRBL_COUNTRY_CODES, "com.cn"));
}

TEST_F(ContentRblTest, RegisteredDomain) {
  put("cc.lst", "com.cn\n");
  ASSERT_EQ(contentrbl_load(CONTENTRBL_COUNTRY_CODES, path("cc.lst").c_str()), 0);
  const struct {
    const char *host, *domain;
  } cases[] = {
      {"localhost", ""},
      {"example.org", "example.org"},
      {"a.b.example.org", "example.org"},
      {"www.shop.com.cn", "shop.com.cn"},
      {"shop.com.cn", "shop.com.cn"},
      {"x.y.shop.COM.CN", "shop.COM.CN"},
  };
  for (const auto &c : cases) EXPECT_EQ(contentrbl_registered_domain(c.host), c.domain) << c.host;
}

}  // namespace
