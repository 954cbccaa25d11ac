// MAIL FROM with the sender-domain DNS check: raw exchanges over a loopback
// connection, with a fake resolver in place of the DNS module.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_sock.h"
#include "transport/smtpd/smtpd.h"
#include "transport/smtpd/smtpd_private.h"
#include "transport/smtpd/smtpd_testing.h"

namespace {

std::vector<std::string> g_asked;
int no_host_for_nohost(const char *domain) {
  g_asked.push_back(domain);
  if (std::string(domain) == "nohost.test") return ERR_REMOTE_DOMAIN_NO_DNS;
  return std::string(domain) == "timeout.test" ? ERR_BAD_DNS_RESPONSE : 0;
}

TEST(SmtpdMailDns, SenderDomainWithoutHost) {
  struct Step {
    const char *line;
    const char *reply;
    bool goes_on;  // not the session's end
  };
  struct Case {
    const char *name;
    bool check_on;
    bool resolver;
    std::vector<Step> steps;
    std::vector<std::string> asked;
  } cases[] = {
      {"refused, then the session goes on",
       true,
       true,
       {{"MAIL FROM:<a@nohost.test>", "505 Your domain has not DNS/MX entries", true},
        {"RCPT TO:<r@a.test>", "503 Bad sequence of commands", true},
        {"MAIL FROM:<a@good.test>", "250 OK", true}},
       {"nohost.test", "good.test"}},
      {"no answer from the DNS: a temporary refusal",
       true,
       true,
       {{"MAIL FROM:<a@timeout.test>",
         "451 Requested action aborted: DNS look-up of your domain failed, try again later", true},
        {"MAIL FROM:<a@good.test>", "250 OK", true}},
       {"timeout.test", "good.test"}},
      {"setting off: not asked",
       false,
       true,
       {{"MAIL FROM:<a@nohost.test>", "250 OK", true}},
       {}},
      {"no resolver installed: not checked",
       true,
       false,
       {{"MAIL FROM:<a@nohost.test>", "250 OK", true}},
       {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    g_asked.clear();
    SmtpDnsOps dns{no_host_for_nohost};
    smtpd_set_dns_ops(c.resolver ? &dns : nullptr);
    SmtpdExchange exchange([&](ServerConfig &config) { config.smtp.check_mailer_domain = c.check_on; });
    for (const Step &step : c.steps) {
      int result = 0;
      EXPECT_EQ(exchange.command(step.line, &result), step.reply) << step.line;
      EXPECT_EQ(result != SMTPD_END, step.goes_on) << step.line;
    }
    EXPECT_EQ(g_asked, c.asked);
  }
  smtpd_set_dns_ops(nullptr);
}

}  // namespace
