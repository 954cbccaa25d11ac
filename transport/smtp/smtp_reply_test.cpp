/*
 * Tests the reply code helpers on plain strings, and smtp_read_reply on a real loopback
 * connection. For the latter, read_greeting starts a peer whose greeting is the reply under test,
 * connects, and hands back both the returned code and the text left in the buffer.
 */
#include "transport/smtp/smtp_reply.h"

#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/net.h"
#include "transport/smtp/smtp_peer_testing.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SmtpReply, CodesAndClasses) {
  struct Case {
    const char *line;
    int code;
    bool continuation;
  } cases[] = {
      {"250 OK", 250, false},    {"250-SIZE 10", 250, true}, {"421", 421, false},
      {"5", 5, false},           {"x250", ERR_BAD_SMTP_RESPONSE, false},
      {"", ERR_BAD_SMTP_RESPONSE, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(smtp_parse_reply_code(c.line), c.code) << c.line;
    EXPECT_EQ(smtp_is_continuation(c.line), c.continuation) << c.line;
  }
  for (int code : {999, 500, 550, 599}) EXPECT_TRUE(smtp_code_is_permanent(code)) << code;
  // -1000 is SMTP_CHANNEL_FAILED: a broken connection must not count as a lasting refusal.
  for (int code : {250, 421, 499, 600, -1000}) EXPECT_FALSE(smtp_code_is_permanent(code)) << code;
  EXPECT_TRUE(smtp_code_in_class(354, 300));
  EXPECT_FALSE(smtp_code_in_class(400, 300));
}

// Reads one reply from a peer that sends greeting.
int read_greeting(const std::string &greeting, std::string *text) {
  SmtpTestPeer peer(greeting, [](const std::string &) { return std::string(); });
  SysSocket s = SYS_INVALID_SOCKET;
  EXPECT_EQ(net_connect("127.0.0.1", peer.port(), SYS_SOCK_STREAM, &s, nullptr, nullptr, 2), 0);
  Channel *channel = chan_create(s, 4096);
  // Kept small on purpose of the cut_to_buffer case: 64 bytes hold 63 characters and the NUL.
  char buffer[64];
  int code = smtp_read_reply(channel, buffer, sizeof buffer, 1);
  *text = buffer;
  chan_close(channel, 1);
  return code;
}

// In cut_to_buffer the first line takes 44 characters and the CRLF 2, which leaves 63 - 46 = 17:
// "220 " and 13 times "b". The overlong line leaves the buffer empty because it fails before the
// copy, while continues_then_stops keeps the lines that came before the time-out.
TEST(SmtpReply, ReadsWholeRepliesWithinTheirLimits) {
  struct Case {
    const char *name;
    std::string greeting;
    int code;
    std::string text;
  } cases[] = {
      {"two_lines", "220-first\r\n220 second", 220, "220-first\r\n220 second"},
      {"cut_to_buffer", "220-" + std::string(40, 'a') + "\r\n220 " + std::string(40, 'b'), 220,
       "220-" + std::string(40, 'a') + "\r\n220 " + std::string(13, 'b')},
      {"no_code", "hello", ERR_BAD_SMTP_RESPONSE, "hello"},
      {"line_too_long", "220 " + std::string(3000, 'x'), ERR_COMMAND_TOO_LONG, ""},
      {"silent", "", SMTP_CHANNEL_FAILED, ""},
      {"continues_then_stops", "220-a\r\n220-b", SMTP_CHANNEL_FAILED, "220-a\r\n220-b"},
  };
  for (const Case &c : cases) {
    std::string text;
    EXPECT_EQ(read_greeting(c.greeting, &text), c.code) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
}

}  // namespace
