// System mail written into a real spool queue: the envelope and headers in
// their order, the subject rules, and that a refused address queues nothing.
#include "transport/spool/queue_commit.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "transport/spool/spool_queue.h"
#include "transport/spool/spool_test_dir.h"

namespace {

// Member order matters: queue is taken from spool, which must be built first.
struct SystemMail : ::testing::Test {
  SpoolTestQueue spool;
  SpoolQueue *queue = spool.get();
  void SetUp() override { ASSERT_NE(queue, nullptr); }
  std::string next_queued() { return spool.take_next(); }
};

// Matches the whole queued text against a pattern, because the date and the hexadecimal id differ
// on each run. A header too many, too few or out of order fails the match.
TEST_F(SystemMail, EnvelopeAndHeaders) {
  const std::string date = "[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4}";
  const std::string head = "a\\.test;127\\.0\\.0\\.1;a\\.test;127\\.0\\.0\\.1;" + date +
                           ";commit mail\r\na\\.test\r\nX[0-9A-F]+\r\n"
                           "MAIL FROM:<QuoteAlarm@a\\.test>\r\nRCPT TO:<u@a\\.test>\r\n"
                           "<<MAIL-DATA>>\r\nFrom: <QuoteAlarm@a\\.test>\r\nTo: u@a\\.test\r\n";
  // Expected only in rows with a body; a null body must leave both content headers out.
  const std::string content =
      "Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: base64\r\n";
  struct Case {
    const char *subject;
    const char *body;
    const char *commit_type;
    // Without a body the Date line is followed by two more CRLFs, the empty line that ends the
    // headers and the closing one. The body "eA==" has no line end of its own and gets just that
    // closing CRLF.
    std::string rest;  // after the To line
  } cases[] = {
      {"=?UTF-8?B?WW91?=", "WW91\r\n", "AlertMessage",
       "X-QZ-CommitType: AlertMessage\r\nSubject: =\\?UTF-8\\?B\\?WW91\\?=\r\nDate: " + date +
           "\r\n" + content + "\r\nWW91\r\n\r\n"},
      {"", nullptr, nullptr, "Subject: No subject\r\nDate: " + date + "\r\n\r\n\r\n"},
      {nullptr, "eA==", "", "Subject: No subject\r\nDate: " + date + "\r\n" + content + "\r\neA==\r\n"},
      {"two\r\n lines", nullptr, "AlertMessage",
       "X-QZ-CommitType: AlertMessage\r\nSubject: two lines\r\nDate: " + date + "\r\n\r\n\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.subject ? c.subject : "(null)");
    // An ASSERT, since reading the queue makes no sense when nothing was written.
    ASSERT_EQ(queue_commit_system_mail("a.test", "QuoteAlarm@a.test", "u@a.test", c.subject,
                                       c.body, c.commit_type),
              0);
    std::string text = next_queued();
    EXPECT_TRUE(std::regex_match(text, std::regex(head + c.rest))) << text;
  }
}

// Each row spoils one argument and keeps the others valid, so a refusal can be traced to that
// value. The row with ">" and a tab holds no line break or ";", so only the bracket check can
// refuse it.
TEST_F(SystemMail, RefusedAddressesQueueNothing) {
  struct Case {
    const char *domain, *from, *to, *commit_type;
  } cases[] = {
      {"a.test", "QuoteAlarm@a.test", "u@a.test\r\nRCPT TO:<x@evil.test>", "AlertMessage"},
      {"a.test\r\nX", "QuoteAlarm@a.test", "u@a.test", "AlertMessage"},
      {"a;b.test", "QuoteAlarm@a.test", "u@a.test", "AlertMessage"},
      {"a.test", "QuoteAlarm@a.test", "u@a.test", "AlertMessage\r\nX-Other: 1"},
      {"a.test", "QuoteAlarm@a.test", "", nullptr},
      {"a.test", "QuoteAlarm@a.test", "u@a.test>\tNOTIFY", nullptr},
      {"a.test", "x@a.test> <y@b.test", "u@a.test", nullptr},
  };
  for (const Case &c : cases)
    EXPECT_EQ(queue_commit_system_mail(c.domain, c.from, c.to, "s", nullptr, c.commit_type),
              ERR_BAD_ADDRESS)
        << c.to;
  // Checked once after all rows: a single refused message left behind by any of them would show
  // here.
  EXPECT_EQ(next_queued(), "");
  EXPECT_EQ(spool_queue_count(queue, SPOOL_LIST_MESS), 0);
}

// Uses no fixture, so no queue is created. The addresses must be valid because they are checked
// before the queue is looked up.
TEST(SystemMailNoQueue, NoQueueIsAnError) {
  spool_queue_set_global(nullptr);
  EXPECT_EQ(queue_commit_system_mail("a.test", "f@a.test", "u@a.test", "s", nullptr, nullptr),
            ERR_FILE_CREATE);
}

}  // namespace
