// Conditions against a fixture message: header, sender, recipient, size,
// attachment, body text (GB2312 and UTF-8 parts), charset, time and
// department rows.
#include "filtering/rules/filter_engine.h"

#include "core/orguser_list.h"
#include "transport/spool/spool_test_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

const char *kMessage =
    "h;10.1.2.3;d.test;127.0.0.1;date;smtp\r\n"
    "d.test\r\nS1\r\n"
    "MAIL FROM:<alice@out.test>\r\n"
    "RCPT TO:<bob@d.test>\r\nRCPT TO:<carol@d.test>\r\n"
    "<<MAIL-DATA>>\r\n"
    "From: =?UTF-8?B?w4RsaWNl?= <alice@out.test>\r\n"
    "To: bob@d.test\r\n"
    "Subject: =?GB2312?B?1tDOxLLiytQ=?=\r\n"
    "Date: Tue, 16 Jun 2009 10:00:00 +0000\r\n"
    "X-Spam: yes\r\n"
    "!X: bang\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
    "\r\n"
    "--b\r\n"
    "Content-Type: text/plain; charset=gb2312\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "u+HS6c2o1qogbWVldGluZw==\r\n"
    "--b\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>utf8 body \xE4\xBD\xA0\xE5\xA5\xBD</p>\r\n"
    "--b\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"=?UTF-8?B?5oql5ZGK?=.pdf\"\r\n"
    "\r\n"
    "xxxx\r\n"
    "--b--\r\n";

const char *kPlain =
    "h;10.1.2.3;d.test;127.0.0.1;date;smtp\r\nd.test\r\nS2\r\nMAIL FROM:<a@out.test>\r\n"
    "RCPT TO:<bob@d.test>\r\n<<MAIL-DATA>>\r\nX-Other: 1\r\n\r\nplain\r\n";

using Msg = std::unique_ptr<SpoolMessage, void (*)(SpoolMessage *)>;
using List = std::unique_ptr<FilterList, void (*)(FilterList *)>;

struct FilterMatchTest : ::testing::Test {
  SpoolTestDir dir;
  Msg load(const std::string &name, const std::string &text) {
    std::string path = dir.write(name, text);
    return Msg(spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0), spoolmsg_free);
  }
  // Whether a rule of kind with the given conditions matches message.
  bool matches(SpoolMessage *m, int kind, const std::string &conds, const char *rcpt = nullptr) {
    List list(filter_list_new(), filter_list_free);
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><filterlist><filter>" + conds +
                       "</filter></filterlist>";
    EXPECT_TRUE(filter_list_read(nullptr, nullptr, "t", list.get(), text.c_str(), kind, "t"));
    FilterBody *body = filter_body_new(m);
    bool r = filter_match_conditions(*list->rules.at(0), m, body, rcpt);
    filter_body_free(body);
    return r;
  }
};

std::string escaped(const char *text) {
  std::string out;
  for (const char *p = text; *p; p++) {
    if (*p == '&') out += "&amp;";
    else if (*p == '<') out += "&lt;";
    else if (*p == '>') out += "&gt;";
    else out += *p;
  }
  return out;
}

std::string cond(const char *type, const char *op, const char *value, const char *extra = "") {
  return std::string("<cond type=\"") + escaped(type) + "\"" + extra + "><" + op + ">" +
         escaped(value) + "</" + op + "></cond>";
}

TEST_F(FilterMatchTest, ConditionTable) {
  Msg m = load("m", kMessage);
  ASSERT_NE(m, nullptr);
  struct Case {
    int kind;
    std::string conds;
    bool match;
  };
  const int U = FILTER_KIND_USER, SM = FILTER_KIND_SENDMONITOR, RF = FILTER_KIND_RCPTFILTER;
  const Case cases[] = {
      // Subject: decoded from GB2312 words, matched as UTF-8.
      {U, cond("subject", "include", "中文"), true},
      {U, cond("subject", "exclude", "中文"), false},
      {U, cond("subject", "include", "中文&&测试"), true},
      {U, cond("subject", "include", "中文&&nothere"), false},
      {U, cond("subject", "include", "**中文*测试*@"), true},
      {U, cond("subject", "include", "**测试*中文*@"), false},
      {U, cond("subject", "include", "中文", " raw=\"true\""), false},  // raw: still encoded
      {U, cond("subject", "include", "GB2312", " raw=\"true\""), true},
      {U, cond("subject", "more", "中文"), false},                     // operator not for text
      // "From" header on user rules (decoded), the envelope sender on monitors.
      {U, cond("from", "include", "Älice"), true},
      {U, cond("from", "include", "^alice@out"), false},
      {SM, cond("from", "include", "^alice@out\\.test$"), true},
      {SM, cond("from", "exclude", "alice"), false},
      {SM, cond("from", "include", "nobody;alice"), true},   // ";": one is enough
      {SM, cond("from", "include", "nobody&&alice"), false},  // "&&": all must
      // Envelope recipients on monitor and system filter kinds; "To" on user rules.
      {SM, cond("rcpt", "include", "carol@"), true},
      {U, cond("rcpt", "include", "carol@"), false},
      {U, cond("rcpt", "include", "bob@"), true},
      {RF, cond("rcpt", "include", "bob@d"), true},
      {SM, cond("rcpt", "exclude", "bob@"), true},  // carol is not bob
      // Header conditions.
      {U, cond("X-Spam", "include", "yes"), true},
      {U, cond("x-spam", "exclude", "yes"), false},
      {U, cond("|X-Spam", "more", "whatever"), true},
      {U, cond("!X-Spam", "include", ""), false},
      {U, cond("!X-Missing", "include", ""), true},
      {U, cond("!!X", "include", "bang"), true},
      {U, cond("X-Missing", "exclude", "x"), false},  // a missing header never matches
      // Client address from the head line.
      {U, cond("fromip", "include", "10.1.0.0/255.255.0.0"), true},
      {U, cond("fromip", "exclude", "10.1.0.0/255.255.0.0"), false},
      {U, cond("fromip", "include", "10.2.3.4"), false},
      // Body text: the GB2312 part converted, the HTML part as text.
      {U, cond("content", "include", "会议通知"), true},
      {U, cond("content", "include", "你好"), true},
      {U, cond("content", "include", "<p>"), false},
      {U, cond("content", "exclude", "会议通知"), false},
      {U, cond("content", "include", "会议&&你好"), true},
      {U, cond("content", "include", "**会议*meeting*0,4"), true},
      // Attachments.
      {U, cond("attachment", "include", "报告\\.pdf$"), true},
      {U, cond("attachment", "exclude", "报告"), false},
      {U, cond("includeattachment", "include", ""), true},
      {U, cond("charset", "include", "GB2312"), true},
      {U, cond("charset", "exclude", "utf-8"), false},
      // Time windows: the Date header, and now for the receiving time.
      {U, cond("sendtime", "include", "2009-01-01 00:00:00~2009-12-31 23:59:59"), true},
      {U, cond("sendtime", "include", "2010-01-01 00:00:00~2010-12-31 23:59:59"), false},
      {U, cond("rcpttime", "include", "2000-01-01 00:00:00~"), true},
      {U, cond("rcpttime", "include", "~2000-01-01 00:00:00"), false},
      // Rules without a typed condition, "all", and the conjunction.
      {U, "<cond><include>x</include></cond>", false},
      {U, "<cond type=\"all\"/>" + cond("X-Spam", "include", "no"), true},
      {U, cond("X-Spam", "include", "yes") + cond("subject", "include", "nothere"), false},
      {U, cond("", "include", "x"), false},  // an empty type never matches
      {U, cond("X-Spam", "include", "(a|b|c|d|e|f|g|h|i|j|k|l|(y)(e)(s))"), true},  // many groups
  };
  for (const Case &c : cases) EXPECT_EQ(matches(m.get(), c.kind, c.conds), c.match) << c.conds;
}

TEST_F(FilterMatchTest, MessagesWithoutTheHeaders) {
  Msg m = load("p", kPlain);
  ASSERT_NE(m, nullptr);
  const int U = FILTER_KIND_USER;
  EXPECT_TRUE(matches(m.get(), U, cond("subject", "exclude", "x")));
  EXPECT_FALSE(matches(m.get(), U, cond("subject", "include", ".")));
  EXPECT_TRUE(matches(m.get(), U, cond("from", "exclude", "x")));
  EXPECT_FALSE(matches(m.get(), U, cond("sendtime", "include", "2000-01-01 00:00:00~")));
  EXPECT_FALSE(matches(m.get(), U, cond("includeattachment", "include", "")));
  EXPECT_TRUE(matches(m.get(), U, cond("includeattachment", "exclude", "")));
}

TEST_F(FilterMatchTest, SizeCountsTheSpoolFile) {
  // The file size is compared with the value plus 470.
  std::string head = "h;1.2.3.4;d.test;1.2.3.4;date;smtp\r\nd.test\r\nS3\r\n"
                     "MAIL FROM:<a@b.test>\r\nRCPT TO:<c@d.test>\r\n<<MAIL-DATA>>\r\n\r\n";
  for (int size : {1470, 1471}) {
    Msg m = load("s" + std::to_string(size), head + std::string(size - head.size(), 'x'));
    ASSERT_NE(m, nullptr);
    struct Case {
      const char *op;
      const char *value;
      bool match;
    };
    const Case cases[] = {{"more", "1000", size == 1471},
                          {"less", "1000", false},
                          {"equal", "1000", size == 1470},
                          {"less", "1002", true},
                          {"more", "0", false},  // below 1: never
                          {"include", "1000", false}};
    for (const Case &c : cases)
      EXPECT_EQ(matches(m.get(), FILTER_KIND_USER, cond("size", c.op, c.value)), c.match)
          << size << " " << c.op << " " << c.value;
  }
}

// Department conditions ask the organisation's member list; the operator
// is not consulted. Recipients are the original ones when the file has them.
TEST_F(FilterMatchTest, DepartmentConditions) {
  ASSERT_TRUE(orguser_list_load(
      orguser_list(),
      "<orguserlist><orguser departmentid=\"/e1/sales\" useraccount=\"alice@out.test\"/>"
      "<orguser departmentid=\"/e1/ops\" useraccount=\"bob@d.test\"/>"
      "<orguser departmentid=\"/e1/hr\" useraccount=\"dave@d.test\"/></orguserlist>",
      0));
  struct ListBack {
    ~ListBack() { (void)orguser_list_load(orguser_list(), "<orguserlist/>", 0); }
  } list_back;
  Msg m = load("m", kMessage);  // from alice@out.test to bob and carol
  Msg org = load("o",
                 "h;10.1.2.3;d.test;127.0.0.1;date;smtp\r\nd.test\r\nS4\r\n"
                 "MAIL FROM:<Carol@d.test>\r\nORGRCPT TO:<dave@d.test>\r\n"
                 "RCPT TO:<carol@d.test>\r\n<<MAIL-DATA>>\r\nSubject: s\r\n\r\nbody\r\n");
  ASSERT_NE(m, nullptr);
  ASSERT_NE(org, nullptr);
  struct Case {
    SpoolMessage *message;
    std::string conds;
    bool match;
  };
  const Case cases[] = {
      {m.get(), cond("fromdepartment", "include", "/e1/sales"), true},
      {m.get(), cond("fromdepartment", "include", "/E1/Sales"), true},
      {m.get(), cond("fromdepartment", "include", "/e1/ops,/e1/sales"), true},
      {m.get(), cond("fromdepartment", "exclude", "/e1/sales"), true},
      {m.get(), cond("fromdepartment", "include", "/e1/ops"), false},
      {m.get(), cond("fromdepartment", "include", "/e1"), false},  // the path, not a prefix
      {m.get(), cond("rcptdepartment", "include", "/e1/ops"), true},  // bob
      {m.get(), cond("rcptdepartment", "include", "/e1/sales"), false},
      {org.get(), cond("rcptdepartment", "include", "/e1/hr"), true},  // the original recipient
      {org.get(), cond("fromdepartment", "include", "/e1/ops,/e1/hr,/e1/sales"), false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(matches(c.message, FILTER_KIND_RCPTFILTER, c.conds), c.match) << c.conds;
}

TEST_F(FilterMatchTest, OneRecipientAtATime) {
  Msg m = load("m", kMessage);
  ASSERT_NE(m, nullptr);
  std::string c = cond("rcpt", "include", "^carol@");
  EXPECT_TRUE(matches(m.get(), FILTER_KIND_SENDAPPROVE, c, "carol@d.test"));
  EXPECT_FALSE(matches(m.get(), FILTER_KIND_SENDAPPROVE, c, "bob@d.test"));
}

}  // namespace
