/*
 * Checks the virtual-domain map on a separate instance, so the process-wide one is not touched.
 * One text with good, repeated and incomplete entries is loaded and asked by name, then two loads
 * that bring nothing new must leave the answers as they were.
 */
#include "core/vdomain.h"

#include "core/dir_testing.h"
#include "foundation/sys/sys_x.h"

#include <string>

namespace {

// Turns a miss into "(none)", so hits and misses fit one table of strings, and frees the copy it
// was given.
std::string lookup(VirtualDomainMap *map, const char *name) {
  char *real = vdomain_map_lookup(map, name);
  std::string out = real ? real : "(none)";
  Sys_x_Free(real);
  return out;
}

TEST(Vdomain, EntriesCaseAndReplacement) {
  VirtualDomainMap *map = vdomain_map_new();
  ASSERT_EQ(vdomain_map_load_text(map,
                                  "<VirtualDomains>"
                                  "<domain><virtualname>UP.TEST</virtualname><realname>Real.Test</realname></domain>"
                                  "<domain><virtualname>low.test</virtualname><realname>one.test</realname></domain>"
                                  "<domain><virtualname>low.test</virtualname><realname>two.test</realname></domain>"
                                  "<domain><virtualname>half.test</virtualname></domain>"
                                  "<domainx><virtualname>x.test</virtualname><realname>y.test</realname></domainx>"
                                  "<other><virtualname>o.test</virtualname><realname>y.test</realname></other>"
                                  "</VirtualDomains>",
                                  "t"),
            0);
  // "low.test" appears twice and the later "two.test" wins. "real.test" is a target and not a key,
  // so it is not found.
  struct Case {
    const char *name;
    const char *real;
  } cases[] = {
      {"up.test", "real.test"}, {"Up.Test", "real.test"}, {"LOW.test", "two.test"},
      {"half.test", "(none)"},  {"x.test", "y.test"},     {"o.test", "(none)"},
      {"real.test", "(none)"},
  };
  for (const Case &c : cases) EXPECT_EQ(lookup(map, c.name), c.real) << c.name;
  EXPECT_TRUE(vdomain_map_contains(map, "UP.test"));
  EXPECT_FALSE(vdomain_map_contains(map, nullptr));

  // A parse error or a missing file leaves the entries in force.
  EXPECT_EQ(vdomain_map_load_text(map, "<virtualdomains><domain>", "t"), 1);
  EXPECT_EQ(vdomain_map_load(map, "/nonexistent/virtualdomains.xml"), 0);
  // Asked after both failed loads, so an entry lost in either would show here.
  EXPECT_EQ(lookup(map, "up.test"), "real.test");
  vdomain_map_free(map);
}

}  // namespace
