// When a mailbox-space notice is due and when a message is refused: the
// nearly-full arithmetic on the quota values the mailbox module fills, and
// the notice queued for an account of a real store, with the built-in
// texts or the template hook's.
#include <gtest/gtest.h>

#include <string>

#include "core/dir_testing.h"
#include "core/mailbox.h"
#include "core/user.h"
#include "foundation/sys/err.h"
#include "foundation/sys/namedlock.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/mime_codec.h"
#include "foundation/text/mime_words.h"
#include "foundation/text/str.h"
#include "transport/deliver/deliver_quota.h"
#include "transport/spool/spool_queue.h"
#include "transport/spool/spool_test_dir.h"

namespace {

// The values mailbox_quota_check fills for these limits and this usage.
MailboxQuota quota(int64_t max_kb, int64_t max_msgs, int64_t used_bytes, int64_t used_msgs,
                   bool *at_limit) {
  MailboxQuota q{max_kb, max_msgs, used_bytes, used_msgs, 0, 0};
  // A limit below 1 means none and gives -1. Otherwise 10 KB with 5000 bytes used leaves 10240 -
  // 5000 = 5240, and an overfull mailbox goes negative.
  q.free_bytes = max_kb < 1 ? -1 : max_kb * 1024 - used_bytes;
  q.free_msgs = max_msgs < 1 ? -1 : max_msgs - used_msgs;
  *at_limit = (max_kb >= 0 && used_bytes >= max_kb * 1024) || (max_msgs >= 0 && used_msgs >= max_msgs);
  return q;
}

// Refusal and notice are separate answers: over says the message does not fit, while due also
// depends on the usertype and the alarm size, so a case can be over without being due.
TEST(DeliverQuota, NoticeDueAndRefusal) {
  // In the case with size 0 at the byte limit, 0 bytes would still fit the 0 bytes left, so over
  // has to come from at_limit.
  struct Case {
    const char *name;
    int64_t max_kb, max_msgs, used_bytes, used_msgs, size;
    int alarm_kb;
    const char *usertype;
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
    // Starts as the opposite of the expected value, so a call that leaves *over unwritten fails
    // the check.
    bool over = !c.over;
    EXPECT_EQ(deliver_quota_notice_due(&q, at_limit, c.size, c.alarm_kb, c.usertype, &over), c.due);
    EXPECT_EQ(over, c.over);
  }
}

}  // namespace

namespace {

// The notice queued for an account of a real store and spool: built-in
// texts, or what the template hook fills from the values it is given.
struct HookReply {
  // When false, the hook reports no template and leaves both output texts untouched.
  bool found;
  const char *subject;
  const char *body;
};
// The hook is a plain function pointer without a context argument, so its reply and the values it
// receives pass through globals.
HookReply g_reply;
QuotaNotice g_values;
std::string g_values_from, g_values_subject;

// Records the values before looking at the reply, so a call that finds no template is captured
// too. The sender and subject are copied as strings so that they can be compared after the call.
bool fake_template(const QuotaNotice *values, char **subject, char **body) {
  g_values = *values;
  g_values_from = values->from;
  g_values_subject = values->subject;
  if (!g_reply.found) return false;
  *subject = g_reply.subject ? str_dup(g_reply.subject) : nullptr;
  *body = g_reply.body ? str_dup(g_reply.body) : nullptr;
  return true;
}

// From here on the plain name QuotaNotice in this namespace means the fixture and hides the struct
// of the same name, so code that needs the struct has to stand above this class.
class QuotaNotice : public DirTest {
 protected:
  void SetUp() override {
    DirTest::SetUp();
    (void)namedlock_init();
    // The 5000 bytes stored below leave 8192 - 5000 = 3192 of the 8 KB limit, already under this
    // alarm of 4096, so any message that still fits leaves the mailbox nearly full.
    configure([](ServerConfig &config) { config.general.alarm_msgbox_size = 4; });
    make_dirs("store/a.test/u/Maildir/new");
    write("store/a.test/u/Maildir/new/1.stored", std::string(5000, 'x'));
    user = user_info_new_default("a.test", "u");
    ASSERT_NE(user, nullptr);
    user->max_mailbox_size = 8;
    user->max_mailbox_msgs = -1;
    ASSERT_NE(spool.get(), nullptr);
  }
  void TearDown() override {
    // The installed table is global and would otherwise carry over into the next test.
    deliver_quota_set_ops(nullptr);
    user_info_free(user);
    DirTest::TearDown();
  }
  // Decoded subject and body of the next queued notice; false when none.
  bool next_notice(std::string *subject, std::string *body) {
    std::string text = spool.take_next();
    if (text.empty()) return false;
    size_t at = text.find("\r\nSubject: ");
    // The search starts after the CRLF that precedes the header name, or it would find that one
    // again. The 11 skipped below are the length of the whole search text.
    size_t end = text.find("\r\n", at + 2);
    char *decoded = mime_decode_header_words(text.substr(at + 11, end - at - 11).c_str(), nullptr);
    *subject = decoded ? decoded : "";
    Sys_x_Free(decoded);
    // The body begins after the first blank line that follows the data marker; searching from the
    // marker keeps the envelope lines before it out of the match.
    std::string encoded = text.substr(text.find("\r\n\r\n", text.find("<<MAIL-DATA>>")) + 4);
    // Sized for the largest possible result, then cut to the number of bytes really decoded.
    std::string bytes(mime_base64_decoded_size(encoded.size()), '\0');
    bytes.resize(mime_base64_decode(encoded.data(), encoded.size(), bytes.data()));
    *body = bytes;
    return true;
  }
  SpoolTestQueue spool;
  UserInfo *user = nullptr;
};

TEST_F(QuotaNotice, TextsFromTheTemplateOrBuiltIn) {
  const char *kSubject = "Your mailbox space is not enough";
  // An empty template subject falls back to the built-in one while the template's body is kept.
  // The split literal in the first body ends the hex escape, which would otherwise take the
  // following b and e as digits.
  struct Case {
    const char *name;
    bool hook;
    HookReply reply;
    const char *from, *refused_subject;
    const char *subject, *body;
  } cases[] = {
      {"no template", false, {}, "s@o.test", "=?UTF-8?B?w7xiZXI=?=", kSubject,
       "Reject mail:\xc3\xbc" "ber(From:s@o.test)"},
      {"no template, no message named", false, {}, nullptr, nullptr, kSubject,
       "Mailbox space alert message"},
      {"template not found", true, {false, nullptr, nullptr}, "s@o.test", "s", kSubject,
       "Reject mail:s(From:s@o.test)"},
      {"template", true, {true, "Full \xc3\xbc", "Dear u\r\nfull\r\n"}, "s@o.test", "s",
       "Full \xc3\xbc", "Dear u\r\nfull\r\n"},
      {"template without subject", true, {true, "", "b"}, "s@o.test", "s", kSubject, "b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    DeliverQuotaOps ops{fake_template};
    deliver_quota_set_ops(c.hook ? &ops : nullptr);
    g_reply = c.reply;
    // 5000 + 100 of 8192 bytes leaves less than 4 KB: nearly full, taken.
    EXPECT_EQ(deliver_quota_alert(user, 100, true, c.from, c.refused_subject), 0);
    std::string subject, body;
    // Taking the notice here also empties the spool for the next case.
    ASSERT_TRUE(next_notice(&subject, &body));
    EXPECT_EQ(subject, c.subject);
    EXPECT_EQ(body, c.body);
  }
  // What the template is filled with.
  EXPECT_STREQ(g_values.user, "u");
  EXPECT_STREQ(g_values.domain, "a.test");
  EXPECT_EQ(g_values.max_size, 8192u);
  EXPECT_EQ(g_values.now_size, 5000u);
  // Free space before the new message: 8192 - 5000, without the 100 bytes being delivered.
  EXPECT_EQ(g_values.spare_size, 3192u);
  EXPECT_EQ(g_values.now_num, 1u);
  // The account's limit of -1 reaches the template as 0, meaning none.
  EXPECT_EQ(g_values.max_num, 0u);
  EXPECT_EQ(g_values_from, "s@o.test");
  EXPECT_EQ(g_values_subject, "s");
}

TEST_F(QuotaNotice, RefusalAndNoticeFollowTheSizeAndTheAlertFlag) {
  // The refusal depends on the size alone: 5000 + 3192 = 8192 fits and one byte more does not. The
  // alert flag decides only whether a notice is queued.
  struct Case {
    int64_t size;
    bool alert;
    int result;
    bool notice;
  } cases[] = {
      {100, false, 0, false},                    // nearly full, no alert asked
      {3192, false, 0, false},                   // fits exactly
      {3193, false, ERR_MAILBOX_FULL, false},    // one byte too many
      {3193, true, ERR_MAILBOX_FULL, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + (c.alert ? " alert" : ""));
    EXPECT_EQ(deliver_quota_alert(user, c.size, c.alert, "s@o.test", "s"), c.result);
    std::string subject, body;
    EXPECT_EQ(next_notice(&subject, &body), c.notice);
  }
}

}  // namespace

namespace {

// A usage that cannot be read must not turn mail away. The same 100 bytes do raise a notice in the
// template test, so its absence here comes from the failed read.
TEST_F(QuotaNotice, UnreadableUsageTakesTheMessageWithoutNotice) {
  make_dirs("store/a.test/u/usedspace");  // a directory: the usage cannot be read
  EXPECT_EQ(deliver_quota_alert(user, 100, true, "s@o.test", "s"), 0);
  std::string subject, body;
  EXPECT_FALSE(next_notice(&subject, &body));
}

}  // namespace
