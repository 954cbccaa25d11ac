// When a mailbox-space notice is due and when a message is refused: the
// nearly-full arithmetic on the quota values the mailbox module fills.
#include <gtest/gtest.h>

#include "core/mailbox.h"
#include "transport/smtpd_private.h"

namespace {

// The values mailbox_quota_check fills for these limits and this usage.
MailboxQuota quota(int64_t max_kb, int64_t max_msgs, int64_t used_bytes, int64_t used_msgs,
                   bool *at_limit) {
  // Both free fields start at 0 and are filled below, because they depend on whether each limit is
  // set.
  MailboxQuota q{max_kb, max_msgs, used_bytes, used_msgs, 0, 0};
  // A limit below 1 gives -1, which stands for "no limit" rather than for free space. With 10 KB
  // and 5000 bytes used this is 10240 - 5000 = 5240.
  q.free_bytes = max_kb < 1 ? -1 : max_kb * 1024 - used_bytes;
  q.free_msgs = max_msgs < 1 ? -1 : max_msgs - used_msgs;
  *at_limit = (max_kb >= 0 && used_bytes >= max_kb * 1024) || (max_msgs >= 0 && used_msgs >= max_msgs);
  return q;
}

// The table pairs values on both sides of each threshold, so an off-by-one in the comparison fails
// a named row.
TEST(SmtpdQuota, NoticeDueAndRefusal) {
  struct Case {
    const char *name;
    int64_t max_kb, max_msgs, used_bytes, used_msgs, size;
    int alarm_kb;
    const char *usertype;
    // The two results are independent: a negative alarm or usertype "G" drops the notice, yet an
    // oversized message is still refused.
    bool due, over;
  } cases[] = {
      {"far from full", 10, -1, 0, 0, 1000, 5, "U", false, false},
      {"no limits", -1, -1, 1 << 30, 100000, 1 << 20, 5, "U", false, false},
      // 10240 - 5000 - 120 = 5120 free afterwards: exactly the alarm size.
      {"free size at the alarm boundary", 10, -1, 5000, 0, 120, 5, "U", true, false},
      {"one byte above the alarm boundary", 10, -1, 4999, 0, 120, 5, "U", false, false},
      {"alarm 0: message fills the mailbox exactly", 10, -1, 10000, 0, 240, 0, "U", true, false},
      {"alarm 0: one byte left", 10, -1, 10000, 0, 239, 0, "U", false, false},
      {"alarm 0: message does not fit", 10, -1, 10000, 0, 241, 0, "U", true, true},
      {"negative alarm: nearly full, no notice", 10, -1, 10000, 0, 240, -1, "U", false, false},
      {"negative alarm: over, refused without notice", 10, -1, 10000, 0, 241, -1, "U", false,
       true},
      {"exactly one message left", -1, 5, 0, 4, 10, 0, "U", true, false},
      {"two messages left", -1, 5, 0, 3, 10, 0, "U", false, false},
      {"message count reached", -1, 5, 0, 5, 10, 0, "U", true, true},
      {"at the byte limit, size not known yet", 1, -1, 1024, 0, 0, 0, "U", true, true},
      {"usertype D", 10, -1, 5000, 0, 120, 5, "D", true, false},
      {"usertype L gets no notice", 10, -1, 5000, 0, 120, 5, "L", false, false},
      {"usertype G over: refused, no notice", 1, -1, 2048, 0, 10, 5, "G", false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    bool at_limit = false;
    MailboxQuota q = quota(c.max_kb, c.max_msgs, c.used_bytes, c.used_msgs, &at_limit);
    // Starts as the opposite of the expected value, so the check fails if the call leaves its
    // output unwritten.
    bool over = !c.over;
    // at_limit goes in separately because the free values cannot show it: 1 KB with 1024 bytes
    // used leaves 0 free, a message of size 0 would still fit, and the row expects a refusal.
    EXPECT_EQ(smtpd_quota_notice_due(&q, at_limit, c.size, c.alarm_kb, c.usertype, &over), c.due);
    EXPECT_EQ(over, c.over);
  }
}

}  // namespace
