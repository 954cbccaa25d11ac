// Spool file loading (envelope rules, source types, header lists), the
// rewrite through ".flush", header edits and the envelope address helpers.
#include "transport/spool/spool_msg.h"

#include "core/server_config.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/str.h"
#include "transport/spool/addr.h"
#include "transport/spool/spool_test_dir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Accounts of the fake directory: every address at example.com.
bool fake_user_exists(const char *address) { return str_ends_with_nocase(address, "@example.com"); }

// Fixture that swaps the account lookup for a fake, so whether a recipient counts as local depends
// only on its address. The hooks and the published server config outlive a single test, which is
// why TearDown resets both.
struct SpoolMsgTest : ::testing::Test {
  void SetUp() override {
    // A local struct is enough because spoolmsg_set_ops copies it. The null second hook means no
    // list expansion, matching the expand argument of 0 in these tests.
    SpoolMsgOps hooks{fake_user_exists, nullptr};
    spoolmsg_set_ops(&hooks);
  }
  void TearDown() override {
    spoolmsg_set_ops(nullptr);
    // Publishes a fresh default config, since NullSenderAllowedTakesFromHeader switches
    // allow_null_sender on. If that setting leaked, the "null sender refused by default" row of
    // LoadTable would load instead of failing.
    auto config = std::make_shared<ServerConfig>();
    config_set_defaults(*config);
    server_config_publish(config);
  }
  SpoolTestDir dir;
};

// Deleter for the owning pointer. A failed ASSERT returns from the test at once, so a message
// freed by hand at the end of the test would leak.
struct MessageFree {
  void operator()(SpoolMessage *m) const { spoolmsg_free(m); }
};
using Message = std::unique_ptr<SpoolMessage, MessageFree>;

const char *kHead = "helo.test;10.0.0.1;example.com;10.0.0.2;Thu, 31 Dec 2026 10:00:00 +0000;ESMTP\r\n"
                    "example.com\r\n"
                    "S1A2B3C\r\n";

// Copies a null-terminated array into a vector so that gtest can compare and print it. A null
// array gives an empty vector, and the array stays owned by the caller.
std::vector<std::string> strings(StrArray array) {
  std::vector<std::string> out;
  for (int i = 0; array && array[i]; i++) out.emplace_back(array[i]);
  return out;
}

// One row of LoadTable. With rc 0 the load must succeed and the remaining fields are checked;
// otherwise rc is the error expected from err_get and those fields are ignored. The gateways list
// must be as long as rcpts, because both are read with the same index.
struct LoadCase {
  const char *what;
  std::string file;
  int rc;
  std::vector<std::string> rcpts;
  std::vector<std::string> gateways;  // "" for none
  const char *sender_text;
  const char *rcpts_joined;
  SpoolSourceType source;
  const char *subject;  // value of Subject, or null when absent
};

// Loads one spool file per row and compares the resulting fields. The first row shows the
// recipient order: file order r1, a, b, r2 with a and b local becomes b, a, r1, r2, so local
// addresses end up in front in reverse while remote ones keep their order.
TEST_F(SpoolMsgTest, LoadTable) {
  const LoadCase cases[] = {
      {"local recipients first, reversed; remote keep order",
       std::string(kHead) +
           "MAIL FROM:<alice@remote.test>\r\nORGRCPT TO:<list@example.com>\r\n"
           "RCPT TO:<r1@remote.test>\r\nRCPT TO:<a@example.com>\r\nRCPT TO:<b@example.com>\r\n"
           "RCPT TO:<r2@remote.test>\r\n<<MAIL-DATA>>\r\nSubject: hi\r\n"
           "X-QZ: 10.0.0.1;helo;10.0.0.2;example.com;alice@remote.test;a@example.com;auth\r\n\r\nbody\r\n",
       0, {"b@example.com", "a@example.com", "r1@remote.test", "r2@remote.test"}, {"", "", "", ""},
       "alice@remote.test", "list@example.com", SPOOL_SOURCE_AUTH, "hi"},
      {"gateway suffix cut off the address",
       std::string(kHead) + "MAIL FROM:<s@remote.test>\r\nRCPT TO:<x@remote.test@@relay.test>\r\n"
                            "RCPT TO:<y@remote.test>\r\n<<MAIL-DATA>>\r\n\r\n",
       0, {"x@remote.test", "y@remote.test"}, {"relay.test", ""}, "s@remote.test",
       "x@remote.test,y@remote.test", SPOOL_SOURCE_UNKNOWN, nullptr},
      {"no marker: empty message",
       std::string(kHead) + "MAIL FROM: <s@remote.test> SIZE=10\r\nRCPT TO: <x@remote.test>\r\n", 0,
       {"x@remote.test"}, {""}, "s@remote.test", "x@remote.test", SPOOL_SOURCE_UNKNOWN, nullptr},
      {"X-QZ with six fields gives unknown",
       std::string(kHead) + "MAIL FROM:s@remote.test\r\nRCPT TO:x@remote.test\r\n<<MAIL-DATA>>\r\n"
                            "X-QZ: 1.1.1.1;h;2.2.2.2;d;s;r\r\n\r\n",
       0, {"x@remote.test"}, {""}, "s@remote.test", "x@remote.test", SPOOL_SOURCE_UNKNOWN, nullptr},
      {"empty sender field keeps the source word in field 7",
       std::string(kHead) + "MAIL FROM:<s@remote.test>\r\nRCPT TO:<x@remote.test>\r\n<<MAIL-DATA>>\r\n"
                            "X-QZ: 1.1.1.1;h;2.2.2.2;d;;r;REMOTE\r\n\r\n",
       0, {"x@remote.test"}, {""}, "s@remote.test", "x@remote.test", SPOOL_SOURCE_REMOTE, nullptr},
      {"head-line agent approve overrides the header",
       "h;1.1.1.1;d;2.2.2.2;date;approve\r\nd\r\nL1\r\nMAIL FROM:<s@remote.test>\r\n"
       "RCPT TO:<x@remote.test>\r\n<<MAIL-DATA>>\r\nX-QZ: 1;h;2;d;s;r;remote\r\n\r\n",
       0, {"x@remote.test"}, {""}, "s@remote.test", "x@remote.test", SPOOL_SOURCE_APPROVE, nullptr},
      {"head-line agent LocalMail in any case",
       "h;1.1.1.1;d;2.2.2.2;date;LocalMail\r\nd\r\nL1\r\nMAIL FROM:<s@remote.test>\r\n"
       "RCPT TO:<x@remote.test>\r\n<<MAIL-DATA>>\r\n\r\n",
       0, {"x@remote.test"}, {""}, "s@remote.test", "x@remote.test", SPOOL_SOURCE_LOCAL, nullptr},
      {"continuation keeps CRLF and the leading tab",
       std::string(kHead) + "MAIL FROM:<s@remote.test>\r\nRCPT TO:<x@remote.test>\r\n<<MAIL-DATA>>\r\n"
                            "Subject: first\r\n\tsecond\r\nTo: x\r\n\r\nbody\r\n",
       0, {"x@remote.test"}, {""}, "s@remote.test", "x@remote.test", SPOOL_SOURCE_UNKNOWN,
       "first\r\n\tsecond"},
      {"several addresses on one line, split at , and ;",
       std::string(kHead) + "MAIL FROM:<s@remote.test>\r\nrcpt to: x@remote.test, y@remote.test;z@example.com\r\n"
                            "<<MAIL-DATA>>\r\n\r\n",
       0, {"z@example.com", "x@remote.test", "y@remote.test"}, {"", "", ""}, "s@remote.test",
       "z@example.com,x@remote.test,y@remote.test", SPOOL_SOURCE_UNKNOWN, nullptr},
      {"missing line 3", "h;1;d;2;date;a\r\nd\r\n", ERR_SPOOL_FILE_INVALID, {}, {}, "", "",
       SPOOL_SOURCE_UNKNOWN, nullptr},
      {"line 4 not a sender line",
       std::string(kHead) + "RCPT TO:<x@remote.test>\r\n<<MAIL-DATA>>\r\n", ERR_SPOOL_FILE_INVALID,
       {}, {}, "", "", SPOOL_SOURCE_UNKNOWN, nullptr},
      {"unknown envelope line",
       std::string(kHead) + "MAIL FROM:<s@r.test>\r\nRCPT TO:<x@r.test>\r\nHELO x\r\n<<MAIL-DATA>>\r\n",
       ERR_SPOOL_FILE_INVALID, {}, {}, "", "", SPOOL_SOURCE_UNKNOWN, nullptr},
      {"no recipients", std::string(kHead) + "MAIL FROM:<s@r.test>\r\n<<MAIL-DATA>>\r\n\r\n",
       ERR_SPOOL_FILE_INVALID, {}, {}, "", "", SPOOL_SOURCE_UNKNOWN, nullptr},
      {"null sender refused by default",
       std::string(kHead) + "MAIL FROM:<>\r\nRCPT TO:<x@r.test>\r\n<<MAIL-DATA>>\r\n\r\n",
       ERR_SPOOL_FILE_INVALID, {}, {}, "", "", SPOOL_SOURCE_UNKNOWN, nullptr},
      {"first of two recipients without @",
       std::string(kHead) + "MAIL FROM:<s@r.test>\r\nRCPT TO:<postmaster>\r\nRCPT TO:<x@r.test>\r\n<<MAIL-DATA>>\r\n",
       ERR_SPOOL_FILE_INVALID, {}, {}, "", "", SPOOL_SOURCE_UNKNOWN, nullptr},
  };
  for (const LoadCase &c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir.write("case", c.file);
    Message m(spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0));
    // The failing rows break one envelope rule each, such as too few lines, a wrong fourth line,
    // an unknown line or no recipient. They have no message to inspect, so the loop moves on after
    // checking the recorded error.
    if (c.rc != 0) {
      EXPECT_EQ(m, nullptr);
      EXPECT_EQ(err_get(), c.rc);
      continue;
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(strings(m->rcpts), c.rcpts);
    // Must stop the test on a mismatch, because the loop below indexes the expected gateways up to
    // rcpt_count.
    ASSERT_EQ(m->rcpt_count, int(c.rcpts.size()));
    for (int i = 0; i < m->rcpt_count; i++)
      EXPECT_EQ(m->gateways[i] ? m->gateways[i] : "", c.gateways[i]);
    EXPECT_STREQ(m->sender_text, c.sender_text);
    EXPECT_STREQ(spoolmsg_rcpts_joined(m.get()), c.rcpts_joined);
    EXPECT_EQ(m->source, c.source);
    char *subject = spoolmsg_header_value(m.get(), "subject");
    EXPECT_EQ(subject ? std::string(subject) : "<none>", c.subject ? c.subject : "<none>");
    Sys_x_Free(subject);
    EXPECT_EQ(m->layout, SPOOL_LAYOUT_SPOOL);
    EXPECT_EQ(m->file_size, int64_t(c.file.size()));
  }
}

// Checks where the two offsets fall and which domain is kept when there are several recipients.
TEST_F(SpoolMsgTest, OffsetsAndFirstDomain) {
  std::string envelope = std::string(kHead) +
                         "MAIL FROM:<s@r.test>\r\nRCPT TO:<x@one.test>\r\nRCPT TO:<y@two.test>\r\n<<MAIL-DATA>>\r\n";
  std::string headers = "Subject: s\r\nFrom: a\r\n\r\n";
  std::string path = dir.write("m", envelope + headers + "body\r\n");
  Message m(spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->header_offset, int64_t(envelope.size()));
  // The headers string includes the empty line that ends the section, so the body offset lies
  // after that line and not before it.
  EXPECT_EQ(m->body_offset, int64_t(envelope.size() + headers.size()));
  EXPECT_STREQ(spoolmsg_first_rcpt_domain(m.get()), "one.test");
  EXPECT_STREQ(spoolmsg_line3(m.get()), "S1A2B3C");

  EXPECT_EQ(spoolmsg_load(dir.file("missing").c_str(), SPOOL_LOAD_SPOOL, 0), nullptr);
  EXPECT_EQ(err_get(), ERR_SPOOL_FILE_NOT_FOUND);
}

TEST_F(SpoolMsgTest, StoredAndPlainKinds) {
  std::string stored = dir.write("st", "preamble bytes\r\nmore\r\n.\r\nSubject: stored\r\n\r\nb\r\n");
  Message m(spoolmsg_load(stored.c_str(), SPOOL_LOAD_STORED, 0));
  ASSERT_NE(m, nullptr);
  // The message starts right after the "." line: 16 bytes for "preamble bytes" with its CRLF, 6
  // for "more" and 3 for the dot line make 25.
  EXPECT_EQ(m->header_offset, 25);
  EXPECT_EQ(m->layout, SPOOL_LAYOUT_STORE);
  EXPECT_STREQ(msghdr_find(m->headers, "SUBJECT")->value, "stored");

  // Without a "." line there is no point at which the message could start, and the load reports
  // this with the same code as a file that cannot be opened.
  std::string no_dot = dir.write("nd", "preamble\r\nSubject: x\r\n\r\n");
  EXPECT_EQ(spoolmsg_load(no_dot.c_str(), SPOOL_LOAD_STORED, 0), nullptr);
  EXPECT_EQ(err_get(), ERR_SPOOL_FILE_NOT_FOUND);

  std::string plain = dir.write("pl", "Subject: plain\r\n\r\nbody\r\n");
  Message p(spoolmsg_load(plain.c_str(), SPOOL_LOAD_PLAIN, 0));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->header_offset, 0);
  EXPECT_EQ(p->body_offset, 18);
  EXPECT_EQ(p->layout, SPOOL_LAYOUT_RAW);
}

TEST_F(SpoolMsgTest, NullSenderAllowedTakesFromHeader) {
  // Changes a copy of the current config and publishes that, so every other setting keeps its
  // value.
  auto config = std::make_shared<ServerConfig>(*server_config());
  config->smtp.allow_null_sender = true;
  server_config_publish(config);
  std::string path = dir.write("n", std::string(kHead) +
                                        "MAIL FROM:<>\r\nRCPT TO:<x@r.test>\r\n<<MAIL-DATA>>\r\n"
                                        "From: Joe <joe@h.test>\r\n\r\n");
  Message m(spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0));
  ASSERT_NE(m, nullptr);
  // The envelope names no sender, so the address inside the brackets of "From" is used, without
  // the display name.
  EXPECT_STREQ(m->sender_text, "joe@h.test");
  std::string bare = dir.write("b", std::string(kHead) + "MAIL FROM:<>\r\nRCPT TO:<x@r.test>\r\n<<MAIL-DATA>>\r\n\r\n");
  Message b(spoolmsg_load(bare.c_str(), SPOOL_LOAD_SPOOL, 0));
  ASSERT_NE(b, nullptr);
  // With neither an envelope sender nor a "From" header the load still succeeds. The sender list
  // counts as empty and the joined text is "", not null.
  EXPECT_EQ(strarr_count(b->senders), 0);
  EXPECT_STREQ(b->sender_text, "");
}

// A header line longer than the read buffer must not end the section early
// (its rest starts with CRLF) nor lose bytes on a rewrite.
TEST_F(SpoolMsgTest, LongHeaderLineKeepsTheSection) {
  std::string longv(1534 - 3, 'v');  // "X: " + value = 1534, then CRLF at 1534..1535
  std::string path = dir.write("l", std::string(kHead) + "MAIL FROM:<s@r.test>\r\nRCPT TO:<x@r.test>\r\n"
                                    "<<MAIL-DATA>>\r\nX: " + longv + "\r\nSubject: after\r\n\r\nbody\r\n");
  Message m(spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0));
  ASSERT_NE(m, nullptr);
  // Compares all 1531 characters, so a value cut off or split where the read buffer ends would
  // show up here.
  EXPECT_EQ(std::string(msghdr_find(m->headers, "X")->value), longv);
  ASSERT_NE(msghdr_find(m->headers, "Subject"), nullptr);

  // A NUL byte inside a line is data: the line does not end there.
  std::string plain = std::string("X: a\0b\r\n\0junk\r\nSubject: s\r\n\r\n", 29) + "body\r\n";
  std::string p = dir.write("nul", plain);
  Message n(spoolmsg_load(p.c_str(), SPOOL_LOAD_PLAIN, 0));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->body_offset, 29);
  ASSERT_NE(msghdr_find(n->headers, "Subject"), nullptr);
}

// Rewrites a file whose delivery is partly done and compares the whole result. The input has an
// empty domain field in the head line, a folded header, a lone "." in the body and no line end
// after the last body line, and all of these must come through unchanged.
TEST_F(SpoolMsgTest, RewriteAfterTwoOfThreeDoneIsByteExact) {
  const char *line1 = "helo.test;10.0.0.1;;10.0.0.2;Thu, 31 Dec 2026 10:00:00 +0000;ESMTP via TLSv1.3\r\n";
  std::string original = std::string(line1) +
                         "example.com\r\nS00FF\r\nMAIL FROM: <s@r.test>\r\n"
                         "ORGRCPT TO:<o1@r.test>\r\nORGRCPT TO:<o2@r.test>\r\n"
                         "RCPT TO:<x@r.test@@gw.test>\r\nRCPT TO:<y@r.test>\r\nRCPT TO:<z@r.test>\r\n"
                         "<<MAIL-DATA>>\r\nSubject: s\r\n\tcont\r\nTo: y\r\n\r\nbody line\r\n.\r\nend";
  std::string path = dir.write("rw", original);
  Message m(spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0));
  ASSERT_NE(m, nullptr);
  // All three recipients are remote, so indexes follow file order: 1 is y and 2 is z. Only x stays
  // pending and gets a "RCPT TO:" line in the new envelope.
  m->rcpt_state[1] = 1;
  m->rcpt_state[2] = 1;
  ASSERT_EQ(spoolmsg_rewrite(m.get(), 0), 0);
  // The new envelope is built from the parsed fields, so the blank after "MAIL FROM:" is gone.
  // Both "ORGRCPT TO:" lines stay, as they do not depend on which recipients are done.
  std::string expected = std::string(line1) +
                         "example.com\r\nS00FF\r\nMAIL FROM:<s@r.test>\r\n"
                         "ORGRCPT TO:<o1@r.test>\r\nORGRCPT TO:<o2@r.test>\r\n"
                         "RCPT TO:<x@r.test>\r\n<<MAIL-DATA>>\r\n"
                         "Subject: s\r\n\tcont\r\nTo: y\r\n\r\nbody line\r\n.\r\nend";
  EXPECT_EQ(spool_test_read(path), expected);
  // The copy was renamed over the original, so nothing may remain under its own name.
  EXPECT_FALSE(std::filesystem::exists(path + ".flush"));

  // The rewritten file loads again with its offsets moved.
  Message again(spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0));
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->rcpt_count, 1);
  // The new envelope is shorter than the old one. The rewrite must therefore also move the offsets
  // in m, or a later rewrite of the same message would copy the body from the wrong place.
  EXPECT_EQ(again->body_offset, m->body_offset);
  EXPECT_EQ(again->header_offset, m->header_offset);
}

// Covers the outcomes of an address edit, then writes the edited headers back behind an untouched
// envelope.
TEST_F(SpoolMsgTest, HeaderEditsAndFlushKeepingTheEnvelope) {
  std::string envelope = std::string(kHead) + "MAIL FROM:<s@r.test>\r\nRCPT TO:<x@r.test>\r\n<<MAIL-DATA>>\r\n";
  std::string path = dir.write("h", envelope + "From: Joe <old@r.test> (c)\r\nTo: plain@r.test\r\n"
                                               "Bad: <open\r\n\r\nbody\r\n");
  Message m(spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0));
  ASSERT_NE(m, nullptr);
  // Only the text between the brackets changes; the name "Joe" and the trailing "(c)" are kept, as
  // the file comparison below shows.
  EXPECT_EQ(spoolmsg_set_address_header(m.get(), "from", "new@r.test"), 0);
  EXPECT_EQ(spoolmsg_set_address_header(m.get(), "To", "to@r.test"), 0);
  EXPECT_EQ(spoolmsg_set_address_header(m.get(), "Reply-To", "rt@r.test"), 0);
  // The value "<open" has no closing bracket, so the edit is refused and the header keeps its old
  // value.
  EXPECT_EQ(spoolmsg_set_address_header(m.get(), "Bad", "x@r.test"), ERR_MESSAGE_FORMAT);
  EXPECT_EQ(m->dirty, 1);
  // The return value is 0 in every case, so the cleared dirty mark and the file content are what
  // prove that the write happened.
  EXPECT_EQ(spoolmsg_flush(m.get(), 1), 0);
  EXPECT_EQ(m->dirty, 0);
  EXPECT_EQ(spool_test_read(path), envelope + "From: Joe <new@r.test> (c)\r\nTo: to@r.test\r\n"
                                              "Bad: <open\r\nReply-To: <rt@r.test>\r\n\r\nbody\r\n");
  // Eight bytes leave room for seven characters and the NUL, so "<1234567890@h>" is cut to
  // "<123456" below. A size of 1 has no room for any character and gives null.
  char id[8];
  EXPECT_EQ(spoolmsg_get_message_id(m->headers, id, sizeof id), nullptr);
  ASSERT_EQ(msghdr_set(&m->headers, "Message-ID", "<1234567890@h>", 1), 0);
  EXPECT_STREQ(spoolmsg_get_message_id(m->headers, id, sizeof id), "<123456");
  EXPECT_EQ(spoolmsg_get_message_id(m->headers, id, 1), nullptr);
}

// Makes the rewrite fail at two different points, first when creating the copy and then when
// opening the original.
TEST_F(SpoolMsgTest, RewriteFailureLeavesTheOriginal) {
  std::string text = std::string(kHead) + "MAIL FROM:<s@r.test>\r\nRCPT TO:<x@r.test>\r\n<<MAIL-DATA>>\r\n\r\n";
  std::string path = dir.write("f", text);
  Message m(spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0));
  ASSERT_NE(m, nullptr);
  // A directory in the way of the copy: the rewrite cannot create it.
  std::filesystem::create_directory(path + ".flush");
  EXPECT_EQ(spoolmsg_rewrite(m.get(), 0), ERR_FILE_CREATE);
  EXPECT_EQ(spool_test_read(path), text);
  std::filesystem::remove(path + ".flush");
  // With the original gone there is no body left to copy, since the message holds only its offset
  // and not its bytes. The failed rewrite must not leave a ".flush" file behind.
  std::filesystem::remove(path);
  EXPECT_EQ(spoolmsg_rewrite(m.get(), 0), ERR_FILE_OPEN);
  EXPECT_FALSE(std::filesystem::exists(path + ".flush"));
}

TEST_F(SpoolMsgTest, ListingLine) {
  std::string path = dir.write("q", std::string(kHead) +
                                        "MAIL FROM:<s@r.test>\r\nRCPT TO:<x@r.test>\r\n<<MAIL-DATA>>\r\n"
                                        "From: A\r\n\tB\r\n\r\n");
  Message m(spoolmsg_load(path.c_str(), SPOOL_LOAD_SPOOL, 0));
  ASSERT_NE(m, nullptr);
  // The function frees the text it is given, so it needs a heap copy and not a literal. The
  // leading "x" in the result shows that the line is appended to that text.
  char *line = spoolmsg_listing_line(str_dup("x"), m.get());
  // The folded value "A", CRLF, TAB, "B" comes out as "AB", because a TAB left inside it would
  // look like a field separator. The path appears twice, once as the name and once as the path
  // field.
  EXPECT_EQ(std::string(line), "x" + path + "\texample.com\ts@r.test\tx@r.test\tAB\tNot To\t" + path +
                                   "\t10.0.0.1\tThu, 31 Dec 2026 10:00:00 +0000\tESMTP");
  Sys_x_Free(line);

  std::string short_head = dir.write("s", "h;1.1.1.1\r\nd\r\nX1\r\nMAIL FROM:<s@r.test>\r\n"
                                          "RCPT TO:<x@r.test>\r\n<<MAIL-DATA>>\r\nTo: T\r\n\r\n");
  Message s(spoolmsg_load(short_head.c_str(), SPOOL_LOAD_SPOOL, 0));
  ASSERT_NE(s, nullptr);
  line = spoolmsg_listing_line(nullptr, s.get());
  EXPECT_EQ(std::string(line), short_head + "\td\ts@r.test\tx@r.test\tNot From\tT\t" + short_head +
                                   "\t-\t-\t-");
  Sys_x_Free(line);
}

// Table for the address list parser. Blanks around addresses and empty entries are skipped, and
// when the list starts with a bracket only the text inside that first pair is read, so a parameter
// such as SIZE=1000 or a second bracketed address is ignored.
TEST(Addr, ParseList) {
  const struct {
    const char *line;
    std::vector<std::string> expected;  // empty: ERR_SMTP_COMMAND_PARSE
  } cases[] = {
      {"MAIL FROM:<a@b.test>", {"a@b.test"}},
      {"MAIL FROM: <a@b.test> SIZE=1000", {"a@b.test"}},
      {"MAIL FROM:a@b.test", {"a@b.test"}},
      {"RCPT TO:  a@b.test , c@d.test;;e@f.test", {"a@b.test", "c@d.test", "e@f.test"}},
      {"RCPT TO:<a@b.test:c@d.test>", {"a@b.test", "c@d.test"}},
      {"RCPT TO:<a@b.test>, <c@d.test>", {"a@b.test"}},
      // A source route is dropped; the final address alone is left.
      {"RCPT TO:<@example.test:victim@elsewhere.test>", {"victim@elsewhere.test"}},
      {"RCPT TO:<@x,victim@elsewhere.test>", {"victim@elsewhere.test"}},
      {"RCPT TO:<@a.test,@b.test:u@d.test>", {"u@d.test"}},
      {"RCPT TO:<@relay.test>", {}},
      {"MAIL FROM:<>", {}},
      {"MAIL FROM: ,; ", {}},
      {"no colon here", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    StrArray got = addr_parse_list(c.line);
    // A line that yields no address gives null and an error, not an empty array. This covers "<>",
    // bare separators, a missing colon and a source route with no final address.
    if (c.expected.empty()) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(err_get(), ERR_SMTP_COMMAND_PARSE);
    } else {
      EXPECT_EQ(strings(got), c.expected);
    }
    strarr_free(got);
  }
  // Finds the length limit from both sides: an address of 1024 characters is refused and one of
  // 1023 is accepted. Neither contains an "@", so the parser does not require one.
  std::string too_long = "MAIL FROM:<" + std::string(1024, 'a') + ">";
  EXPECT_EQ(addr_parse_list(too_long.c_str()), nullptr);
  std::string longest = "MAIL FROM:<" + std::string(1023, 'a') + ">";
  StrArray ok = addr_parse_list(longest.c_str());
  EXPECT_EQ(strarr_count(ok), 1);
  strarr_free(ok);
}

TEST(Addr, Split) {
  char user[ADDR_USER_SIZE], domain[ADDR_DOMAIN_SIZE];
  EXPECT_EQ(addr_split("joe@h.test@x", user, domain), 0);
  EXPECT_STREQ(user, "joe");
  EXPECT_STREQ(domain, "h.test@x");
  // A null domain buffer is allowed when only the user part is wanted, and an empty user part is
  // not an error.
  EXPECT_EQ(addr_split("@h.test", user, nullptr), 0);
  EXPECT_STREQ(user, "");
  EXPECT_EQ(addr_split("nobody", user, domain), ERR_BAD_ADDRESS);
  EXPECT_EQ(addr_split(nullptr, user, domain), ERR_BAD_ADDRESS);
  std::string long_user = std::string(300, 'u') + "@" + std::string(300, 'd');
  // Parts that are too long are cut to 255 and 254 characters and the call still returns 0, so the
  // return value does not tell a caller that text was lost.
  EXPECT_EQ(addr_split(long_user.c_str(), user, domain), 0);
  EXPECT_EQ(strlen(user), 255u);
  EXPECT_EQ(strlen(domain), 254u);
}

}  // namespace
