// The peer and login checks both line servers rely on.
#include "admin/line_server/line_server.h"

#include <gtest/gtest.h>

#include "foundation/sys/err.h"

namespace {

TEST(LineServerCheck, AllowList) {
  struct Case {
    const char *list, *peer;
    bool allowed;
  } const cases[] = {
      {"", "10.0.0.1", true},
      {nullptr, "10.0.0.1", true},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.1.0.0/255.255.0.0;127.0.0.1", "10.1.200.3", true},
      {"10.1.0.0/255.255.0.0;127.0.0.1", "10.2.0.3", false},
      // A peer that is no IPv4 address never matches a list.
      {"127.0.0.1", "::1", false},
      {"127.0.0.1", "", false},
      // An entry that does not parse allows nobody.
      {"not-an-address", "127.0.0.1", false},
  };
  for (const Case &c : cases) {
    int rc = line_server_check_ip(c.list, c.peer);
    EXPECT_EQ(rc == 0, c.allowed) << (c.list ? c.list : "<null>") << " " << c.peer;
    if (!c.allowed) EXPECT_EQ(rc, ERR_IP_NOT_LIKED);
  }
}

TEST(LineServerCheck, Login) {
  struct Case {
    const char *user, *password, *want_user, *want_password;
    bool ok;
  } const cases[] = {
      {"admin", "Secret1", "admin", "Secret1", true},
      // The user name without case, the password exactly.
      {"ADMIN", "Secret1", "admin", "Secret1", true},
      {"admin", "secret1", "admin", "Secret1", false},
      {"admin", "Secret", "admin", "Secret1", false},
      {"admin", "Secret12", "admin", "Secret1", false},
      {"other", "Secret1", "admin", "Secret1", false},
      // Nothing configured: nothing logs in, not even empty credentials.
      {"", "", "", "", false},
      {"admin", "", "admin", "", false},
      {"", "x", "", "x", false},
      {nullptr, "Secret1", "admin", "Secret1", false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(line_server_check_login(c.user, c.password, c.want_user, c.want_password), c.ok)
        << (c.user ? c.user : "<null>") << " / " << c.password;
}

}  // namespace
