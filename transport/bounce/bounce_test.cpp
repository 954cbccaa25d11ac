// Failure report files: the envelope and headers, the three layouts, the
// template, the loop cut and the refused addresses; and who is reported to.
#include "transport/bounce/bounce.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "core/custom_message.h"
#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/mime_codec.h"
#include "transport/spool/spool_test_dir.h"

namespace {

// Builds reports about spool files written to a test directory and compares the resulting text or
// error code. The fixture's build loads the file, calls bounce_build and returns either the report
// or the code in brackets, so one string covers both outcomes. Settings, templates and ops outlive
// a test, so the fixture puts them back. OriginalSender skips build and asks
// bounce_original_sender directly.
const char *kFailed =
    "h;10.0.0.1;a.test;127.0.0.1;date;smtp\r\na.test\r\nS1234\r\n"
    "MAIL FROM:<alice@a.test>\r\nRCPT TO:<bob@b.test>\r\nRCPT TO:<carol@b.test>\r\n"
    "<<MAIL-DATA>>\r\n"
    "Subject: =?UTF-8?B?w7xiZXI=?=\r\nFrom: alice@a.test\r\n"
    "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n"
    "--b\r\n\r\nhello\r\n--b\r\nContent-Disposition: attachment\r\n\r\nATTACHED\r\n--b--\r\n";

struct Report : ::testing::Test {
  SpoolTestDir dir;
  std::shared_ptr<const ServerConfig> saved = server_config();

  // Without this a template loaded by one test would replace the default text another one expects.
  void TearDown() override {
    server_config_publish(saved);
    (void)custom_message_load(custom_messages(), "<custommessage/>");
    bounce_set_ops(nullptr);
  }
  void layout(int type) {
    auto cfg = std::make_shared<ServerConfig>(*saved);
    cfg->general.errors_message_attach_type = type;
    server_config_publish(cfg);
  }
  // Builds the report about text; the report file's text, or "(rc)".
  std::string build(const std::string &text, const char *sender = "ErrorNotify@a.test",
                    const char *rcpt = "alice@a.test") {
    std::string path = dir.write("failed", text);
    std::unique_ptr<SpoolMessage, void (*)(SpoolMessage *)> m(
        spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0), spoolmsg_free);
    if (!m) return "(load)";
    std::string out = dir.file("report");
    int rc = bounce_build("remote said 550", "kept-1", "a.test", m.get(), sender, rcpt,
                          out.c_str());
    // The suffix tells whether a failed build left its output behind, so comparing with the plain
    // "(rc)" also proves that no file remains.
    if (rc != 0) return "(" + std::to_string(rc) + (Sys_x_FileExists(out.c_str()) ? " file)" : ")");
    return spool_test_read(out);
  }
};

// Checks the form only, as the report carries the time at which it was built.
const std::string kDate = "[A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} [+-]\\d{4}";

TEST_F(Report, Layouts) {
  const std::string head =
      "a\\.test;127\\.0\\.0\\.1;a\\.test;127\\.0\\.0\\.1;" + kDate +
      ";errormessage\r\na\\.test\r\nX[0-9A-F]+\r\nMAIL FROM:<ErrorNotify@a\\.test>\r\n"
      "RCPT TO:<alice@a\\.test>\r\n<<MAIL-DATA>>\r\nDate: " + kDate +
      "\r\nX-QZ-MessageId: <failed>\r\nX-QZ-OrgMessage: kept-1\r\nX-QZ-SmtpMessageId: <S1234>\r\n"
      "From: a\\.test PostMaster <ErrorNotify@a\\.test>\r\nTo: alice@a\\.test\r\n"
      "Subject: Error sending message \\[failed\\] from \\[alice@a\\.test\\] to "
      "\\[bob@b\\.test;carol@b\\.test\\]\r\n";
  // The subject appears decoded in the text and still encoded in the header section. The literal
  // is split after \xbc because the letters b and e would otherwise be read as hex digits of the
  // escape.
  const std::string body =
      "Error sending message \\[failed\\] from \\[a\\.test\\]\\.\r\n\r\nID:S1234\r\n"
      "Mail From:alice@a\\.test\r\nRcpt To:bob@b\\.test;carol@b\\.test\r\nSubject:\xc3\xbc" "ber\r\n"
      "\r\n<Failure Reason>\r\nremote said 550\r\n</Failure Reason>\r\n\r\n"
      "Below is reported the message header:\r\n\r\nSubject: =\\?UTF-8\\?B\\?w7xiZXI=\\?=\r\n"
      "From: alice@a\\.test\r\nContent-Type: multipart/mixed; boundary=\"b\"\r\n";
  // The boundary depends on the clock, so the first group captures it and \1 requires the same
  // text at each later use. No pattern placed before it may hold a capture group, or the number
  // would be off.
  const std::string multipart_head =
      "Content-Type: multipart/mixed;\r\n\tboundary=\"(----=_NextPart_\\d+)\"\r\n"
      "X-QZ-CommitType: ErrorResponse\r\n\r\n--\\1\r\nContent-Type: text/plain;charset=\"UTF-8\""
      "\r\n\r\n" + body + "\r\n\r\n--\\1\r\nContent-Type: message/rfc822;\r\n\tname=\"org_email"
      "\\.eml\"\r\nContent-Transfer-Encoding: 7bit\r\nContent-Disposition: attachment;\r\n\t"
      "filename=\"org_email\\.eml\"\r\n\r\n";
  const std::string headers_only = "Subject: =\\?UTF-8\\?B\\?w7xiZXI=\\?=\r\nFrom: alice@a\\.test\r\n"
                                   "Content-Type: multipart/mixed; boundary=\"b\"\r\n";
  const std::string whole = headers_only + "\r\n--b\r\n\r\nhello\r\n--b\r\nContent-Disposition: "
                            "attachment\r\n\r\nATTACHED\r\n--b--\r\n";
  struct Case {
    int type;
    bool copy_op;
    std::string rest;
  } cases[] = {
      {0, false, "Content-Type: text/plain;charset=\"UTF-8\"\r\nX-QZ-CommitType: ErrorResponse"
                 "\r\n\r\n" + body + "\r\n"},
      {1, false, multipart_head + whole + "\r\n\r\n--\\1--\r\n"},
      {2, false, multipart_head + headers_only + "\r\n\r\n--\\1--\r\n"},
      {2, true, multipart_head + "WITHOUT\r\n\r\n\r\n--\\1--\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.type);
    layout(c.type);
    // Writes 9 bytes, "WITHOUT" and CRLF, to show that the hook's output lands between the part
    // headers and the closing boundary.
    BounceOps ops{[](const char *, int64_t, BufFile *out) {
      return Sys_x_Write(out, "WITHOUT\r\n", 9) == 9 ? 0 : -1;
    }};
    bounce_set_ops(c.copy_op ? &ops : nullptr);
    std::string text = build(kFailed);
    EXPECT_TRUE(std::regex_match(text, std::regex(head + c.rest))) << text;
  }
}

TEST_F(Report, SenderrorTemplate) {
  ASSERT_EQ(custom_message_load(custom_messages(),
                                "<custommessage><message><id>senderror</id>"
                                "<subject>Undelivered: ^subject</subject>"
                                "<content>^username at ^domain: ^failreason (^msgid)</content>"
                                "</message></custommessage>"),
            0);
  // Without an attachment the base64 body is the last thing in the file, which lets the pattern
  // run to the end.
  layout(0);
  std::string text = build(kFailed);
  std::smatch match;
  ASSERT_TRUE(std::regex_search(
      text, match,
      std::regex("\r\nSubject: =\\?UTF-8\\?B\\?([A-Za-z0-9+/=]+)\\?=\r\n"
                 "Content-Type: text/plain;charset=\"UTF-8\"\r\nContent-Transfer-Encoding: base64"
                 "\r\nX-QZ-CommitType: ErrorResponse\r\n\r\n([A-Za-z0-9+/=\r\n]+)$")))
      << text;
  // The captured body includes the line break bounce_build adds after it, so the decoder has to
  // skip such characters.
  auto decode = [](const std::string &b64) {
    std::string out(mime_base64_decoded_size(b64.size()), '\0');
    out.resize(mime_base64_decode(b64.data(), b64.size(), out.data()));
    return out;
  };
  // The failed message's encoded subject is decoded before it fills ^subject; otherwise the
  // encoded word would show up here.
  EXPECT_EQ(decode(match[1]), "Undelivered: \xc3\xbc" "ber");
  EXPECT_EQ(decode(match[2]), "alice at a.test: remote said 550 (S1234)");
}

TEST_F(Report, RefusedBuilds) {
  layout(0);
  std::string looped = kFailed;
  // Inserted in lower case, so the test also covers matching the header name without regard to
  // case.
  looped.insert(looped.find("Subject:"), "corvane-error: 550\r\n");
  // The bad recipient would close its bracket and add a second RCPT TO line; the bad sender would
  // put a second address in the From header.
  struct Case {
    std::string text;
    const char *sender, *rcpt;
    std::string result;
  } cases[] = {
      {looped, "ErrorNotify@a.test", "alice@a.test", "(" + std::to_string(ERR_ERROR_LOOP) + ")"},
      {kFailed, "ErrorNotify@a.test", "alice@a.test>\r\nRCPT TO:<x@y.test",
       "(" + std::to_string(ERR_BAD_ADDRESS) + ")"},
      {kFailed, "x@a.test> <y@b.test", "alice@a.test", "(" + std::to_string(ERR_BAD_ADDRESS) + ")"},
  };
  for (const Case &c : cases) EXPECT_EQ(build(c.text, c.sender, c.rcpt), c.result) << c.rcpt;
}

TEST_F(Report, OriginalSender) {
  auto cfg = std::make_shared<ServerConfig>(*saved);
  // The case with an empty MAIL FROM needs its file to load, as each one must before its sender is
  // asked for.
  cfg->smtp.allow_null_sender = true;
  server_config_publish(cfg);
  // In turn: the header wins over the envelope and its leading blanks are dropped; the last of two
  // envelope senders is taken; an empty sender gives null.
  struct Case {
    const char *envelope_and_headers;
    const char *sender;  // null: none
  } cases[] = {
      {"MAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\n<<MAIL-DATA>>\r\nX-QZ-OrgSender:  o@z.test\r\n",
       "o@z.test"},
      {"MAIL FROM:<a@x.test,c@x.test>\r\nRCPT TO:<b@y.test>\r\n<<MAIL-DATA>>\r\n", "c@x.test"},
      {"MAIL FROM:<>\r\nRCPT TO:<b@y.test>\r\n<<MAIL-DATA>>\r\n", nullptr},
  };
  for (const Case &c : cases) {
    std::string path = dir.write("m", std::string("h;1;a;1;d;smtp\r\na\r\nS1\r\n") +
                                          c.envelope_and_headers + "Subject: s\r\n\r\nbody\r\n");
    std::unique_ptr<SpoolMessage, void (*)(SpoolMessage *)> m(
        spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0), spoolmsg_free);
    ASSERT_NE(m, nullptr) << c.envelope_and_headers << err_get_text();
    char *sender = bounce_original_sender(m.get());
    // EXPECT_STREQ takes two null pointers as equal, so the last case passes only when null is
    // returned.
    EXPECT_STREQ(sender, c.sender) << c.envelope_and_headers;
    if (!c.sender) {
      EXPECT_EQ(err_get(), ERR_EMPTY_SENDER);
    }
    Sys_x_Free(sender);
  }
}

}  // namespace
