// Notification templates: what a custommessage.xml gives, the one-pass
// placeholder filling, and that a held template outlives a reload.
#include "core/custom_message.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/sys/sys_x.h"

namespace {

std::string take(char *text) {
  std::string out = text ? text : "(null)";
  Sys_x_Free(text);
  return out;
}

struct Store {
  CustomMessageStore *store = custom_message_store_new();
  ~Store() { custom_message_store_free(store); }
};

TEST(CustomMessage, FileContent) {
  Store s;
  ASSERT_EQ(custom_message_load(s.store,
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><custommessage>"
                                "<message><id>SendError</id><subject>Failed ^subject</subject>"
                                "<content>line one\\nline two</content></message>"
                                "<message><subject>no id</subject><content>x</content></message>"
                                "<messages><id>quotaalert</id><content>q</content></messages>"
                                "<Message><id>upper</id><content>u</content></Message>"
                                "<txtfootnote></txtfootnote>"
                                "<htmlfootnote>&lt;p&gt;a\\nb&lt;/p&gt;</htmlfootnote>"
                                "</custommessage>"),
            0);
  struct Case {
    const char *id;
    const char *content;  // null: no template
    const char *subject;
  } cases[] = {
      {"senderror", "line one\r\nline two", "Failed ^subject"},
      {"SENDERROR", "line one\r\nline two", "Failed ^subject"},
      {"quotaalert", "q", ""},  // "message" compares on its first 7 characters
      {"upper", nullptr, nullptr},  // names compare exactly
      {"", nullptr, nullptr},
  };
  for (const Case &c : cases) {
    auto message = custom_message_find(s.store, c.id);
    if (!c.content) {
      EXPECT_EQ(message, nullptr) << c.id;
      continue;
    }
    ASSERT_NE(message, nullptr) << c.id;
    EXPECT_EQ(message->content, c.content);
    EXPECT_EQ(message->subject, c.subject);
  }
  auto list = custom_message_list(s.store);
  EXPECT_EQ(list->messages.size(), 2u);
  EXPECT_EQ(list->txt_footer, "");
  EXPECT_EQ(list->html_footer, "<p>a\r\nb</p>");
}

TEST(CustomMessage, BadTextKeepsTemplatesAndHeldOnesOutliveReload) {
  Store s;
  ASSERT_EQ(custom_message_load(s.store, "<custommessage><message><id>a</id><content>old"
                                         "</content></message></custommessage>"),
            0);
  auto held = custom_message_find(s.store, "a");
  EXPECT_EQ(custom_message_load(s.store, "<custommessage><message>"), -1);
  EXPECT_NE(custom_message_find(s.store, "a"), nullptr);
  ASSERT_EQ(custom_message_load(s.store, "<other/>"), 0);  // another root: no templates
  EXPECT_EQ(custom_message_find(s.store, "a"), nullptr);
  EXPECT_EQ(held->content, "old");
  EXPECT_NE(custom_message_load_file(s.store, "/nonexistent/custommessage.xml"), 0);
}

TEST(CustomMessage, FillersReplaceEveryPlaceholderOnce) {
  EXPECT_EQ(take(custom_message_fill_subject("^username@^domain: ^subject from ^from (^subject)",
                                             "u", "d.test", "^username", nullptr)),
            "u@d.test:  from ^username ()");
  EXPECT_EQ(take(custom_message_fill_notice_subject("^from ^domain^domain ^x", "u", "d", "s")),
            "^from dd ^x");
  CustomQuotaValues q{"u", "d", 18446744073709551615ull, 2, 3, 4, 5, 6, "f@x", "s"};
  EXPECT_EQ(take(custom_message_fill_quota_body(
                "^maxsize/^maxnum ^nowsize/^nownum ^sparesize/^sparenum ^from ^subject ^username",
                &q)),
            "18446744073709551615/2 3/4 5/6 f@x s u");
  EXPECT_EQ(take(custom_message_fill_failure_body("^failreason|^msgid|^msgheader|^date|^subject",
                                                  "u", "d", "r", "id", "h: 1\r\n", "today",
                                                  "^failreason")),
            "r|id|h: 1\r\n|today|^failreason");
  EXPECT_EQ(take(custom_message_fill_subject(nullptr, "u", "d", "f", "s")), "(null)");
}

}  // namespace
