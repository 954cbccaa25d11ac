/*
 * Checks the order in which MX hosts are handed out, the limits of the parser and the codes that
 * end or refuse a list. The parsing tests feed MX texts to walk, which takes the first host from
 * mx_list_parse and the rest from mx_list_next until a code ends the list. The look-up test
 * installs fake resolvers in the process-wide table, so it has to restore the defaults when it is
 * done.
 */
#include "transport/smtp/mx_list.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every host the list hands out, in order, then the code that ended it.
std::vector<std::string> walk(const char *text, int *end_code) {
  std::vector<std::string> hosts;
  char *host = nullptr;
  MxList *list = mx_list_parse(text, &host);
  *end_code = list ? 0 : err_get();
  if (!list) return hosts;
  hosts.push_back(host);
  Sys_x_Free(host);
  // The code that stops the loop stays in *end_code, so the caller sees why the list ended.
  while ((*end_code = mx_list_next(list, &host)) == 0) {
    hosts.push_back(host);
    Sys_x_Free(host);
  }
  mx_list_free(list);
  return hosts;
}

// In the first row b. goes out at 5, which raises the floor to 5 and lowers its own entry to 4, so
// it is not found again; a. and c. follow at 10 in text order. In the fifth row -5 is held to 0
// and 70000 to 65535.
TEST(MxList, HostsComeByPreferenceThenAnswerOrder) {
  struct Case {
    const char *text;
    std::vector<std::string> hosts;
    int end;
  } cases[] = {
      {"10:a.,5:b.,10:c.", {"b.", "a.", "c."}, ERR_NO_MORE_MX},
      {"0:zero.", {"zero."}, ERR_NO_MORE_MX},
      {"20:x.\r\n0:y. 0:z.", {"y.", "z.", "x."}, ERR_NO_MORE_MX},
      {"10:same.,10:same2.,10:same3.", {"same.", "same2.", "same3."}, ERR_NO_MORE_MX},
      {"-5:neg.,70000:big.,1:one.", {"neg.", "one.", "big."}, ERR_NO_MORE_MX},
      {"", {}, ERR_MX_STRING_FORMAT},
      {"10", {}, ERR_MX_STRING_FORMAT},
      {"10:a.,20", {}, ERR_MX_STRING_FORMAT},
  };
  for (const Case &c : cases) {
    int end = 0;
    EXPECT_EQ(walk(c.text, &end), c.hosts) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
  }
}

TEST(MxList, KeepsAtMostThirtyTwoHosts) {
  std::string text;
  // Preferences fall from 40 for h0 to 1 for h39. Parsing stops after 32 pairs, at h31 with
  // preference 9, so the better hosts h32 to h39 are dropped.
  for (int i = 0; i < 40; i++) text += std::to_string(40 - i) + ":h" + std::to_string(i) + ",";
  int end = 0;
  std::vector<std::string> hosts = walk(text.c_str(), &end);
  ASSERT_EQ(hosts.size(), 32u);
  EXPECT_EQ(hosts.front(), "h31");  // the lowest preference among the 32 kept
  EXPECT_EQ(hosts.back(), "h0");
}

int fake_mx(const char *domain, const char *, char **text_out) {
  std::string d = domain;
  // The worse host comes first in the text, so getting main.two.test. first proves the sorting.
  if (d == "two.test") {
    *text_out = str_dup("20:backup.two.test.,10:main.two.test.");
    return 0;
  }
  *text_out = nullptr;
  if (d == "timeout.test") return err_fail(ERR_BAD_DNS_RESPONSE);
  err_set(ERR_DNS_EMPTY_RESPONSE);
  return ERR_DNS_EMPTY_RESPONSE;
}
// Says "no record" for timeout.test too, so the temporary failure expected for that name must come
// from the MX look-up.
int fake_a(const char *name, char **text_out) {
  *text_out = nullptr;
  if (std::string(name) == "a-only.test") {
    *text_out = str_dup("127.0.0.9");
    return 0;
  }
  err_set(ERR_DNS_EMPTY_RESPONSE);
  return ERR_DNS_EMPTY_RESPONSE;
}

TEST(MxList, LooksUpThroughTheOps) {
  MxListOps ops{fake_mx, fake_a};
  mx_list_set_ops(&ops);
  char *host = nullptr;
  // Starts at a value no look-up here gives, so the 0 below shows that it was written.
  int error = 1;
  MxList *list = mx_list_create("two.test", &host, &error);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_STREQ(host, "main.two.test.");
  Sys_x_Free(host);
  mx_list_free(list);
  EXPECT_EQ(mx_list_create("none.test", &host, &error), nullptr);
  EXPECT_EQ(error, ERR_DNS_EMPTY_RESPONSE);
  EXPECT_EQ(host, nullptr);
  EXPECT_EQ(dns_domain_has_host("two.test"), 0);
  EXPECT_EQ(dns_domain_has_host("a-only.test"), 0);
  EXPECT_EQ(dns_domain_has_host("none.test"), ERR_REMOTE_DOMAIN_NO_DNS);
  EXPECT_EQ(dns_domain_has_host("timeout.test"), ERR_BAD_DNS_RESPONSE) << "no answer proves nothing";
  mx_list_set_ops(nullptr);
}

}  // namespace
