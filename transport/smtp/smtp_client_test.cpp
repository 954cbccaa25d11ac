/*
 * Runs smtp_deliver_message over loopback against a scripted SmtpTestPeer and checks the return
 * code, the stored reply and the bytes on the wire. A delivery test writes a spool file, starts a
 * peer, publishes a configuration with the peer's port and then calls deliver. The peer has to
 * come before the configuration, because its port is known only once it listens. The configuration
 * is process-wide, so a guard object puts the old one back at the end of its scope. The last test
 * needs no peer and works on the list of open channels alone.
 */
#include "transport/smtp/smtp_client.h"

#include "core/server_config.h"
#include "foundation/sys/chan.h"
#include "foundation/sys/err.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "foundation/text/base64.h"
#include "foundation/text/md5.h"
#include "transport/smtp/smtp_client_private.h"
#include "transport/smtp/smtp_peer_testing.h"
#include "transport/spool/spool_test_dir.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

namespace {

// The configuration of these tests: the peer's port as SMTP_PORT and
// short time-outs; restored afterwards.
class ClientConfig {
 public:
  explicit ClientConfig(int port, int timeout = 2) : saved_(server_config()) {
    // Changes a copy and publishes that, so saved_ still holds the untouched settings for the
    // destructor. In the loops below one guard ends before the next begins, so no guard saves
    // another one's port.
    auto config = std::make_shared<ServerConfig>(*saved_);
    config->smtp.port = port;
    config->sendmail.timeout = timeout;
    config->smtp.std_timeout = timeout;
    config->sendmail.bind_ip.clear();
    server_config_publish(config);
  }
  ~ClientConfig() { server_config_publish(saved_); }

 private:
  std::shared_ptr<const ServerConfig> saved_;
};

// A peer that answers each command by its first word; words not in the
// table get "250 OK".
SmtpTestPeer::ReplyFunc by_word(std::map<std::string, std::string> table) {
  return [table](const std::string &line) {
    // The word ends at a space or a colon: "MAIL FROM:<a@b>" is looked up as "MAIL". A line with
    // neither, such as a base64 answer during AUTH, is its own key.
    std::string word = line.substr(0, line.find_first_of(" :"));
    if (line == ".") word = ".";
    auto it = table.find(word);
    // The table goes before the defaults, so a case can refuse DATA too, and an entry of "" keeps
    // the peer silent instead of falling through to "250 OK".
    if (it != table.end()) return it->second;
    // The peer takes message text only after a DATA reply that begins with 354; otherwise it goes
    // on reading commands.
    if (word == "DATA") return std::string("354 go on");
    if (word == "QUIT") return std::string("221 bye");
    return std::string("250 OK");
  };
}

// A spool file: an envelope, the marker, then message.
struct SpoolFile {
  SpoolTestDir dir;
  std::string path;
  SmtpMessageFile file{};
  explicit SpoolFile(const std::string &message) {
    std::string envelope = "h;127.0.0.1;;;;\r\nd\r\nS1\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\n"
                           "<<MAIL-DATA>>\r\n";
    path = dir.write("m", envelope + message);
    // The number is the envelope's length, marker line included, so it points at the message's
    // first byte. The path is borrowed from the string member: file is good only while this object
    // lives and path is unchanged.
    file = SmtpMessageFile{path.c_str(), int64_t(envelope.size())};
  }
};

// The port is no argument: it comes from the published configuration, so a ClientConfig must be
// alive during the call. The sender on the wire is the one passed here, not the a@b of the spool
// envelope.
int deliver(const SpoolFile &f, SmtpReply *reply, const char *sender = "a@b.test",
            const SmtpGateway *gateway = nullptr) {
  return smtp_deliver_message("127.0.0.1", "client.test", sender, "c@d.test", &f.file, reply,
                              gateway, 0);
}

// What the peer got after the greeting command, without the QUIT.
std::string transaction(const std::string &wire) {
  size_t from = wire.find("MAIL FROM");
  size_t quit = wire.find("QUIT\r\n");
  return from == std::string::npos ? "" : wire.substr(from, quit - from);
}

// Compares the whole conversation, so an extra or missing command fails as well. The X-QZ fields
// go, together with the folded line that belongs to the second one, and the unfinished last line
// gets its CRLF before the closing dot.
TEST(SmtpClient, SendsTheBodyDotStuffedWithoutInternalFields) {
  // A stored bare LF before a dot line must not end DATA at a peer that
  // ends lines at LF: the dot after it is doubled too.
  SpoolFile f(
      "X-QZ: 127.0.0.1;h;;;a@b;c@d;auth\r\n"
      "X-QZ-OrgSender: a@b\r\n"
      " folded\r\n"
      "Subject: hi\r\n"
      "\r\n"
      ".leading dot\r\n"
      "bare\n.\n"
      "last line without end");
  SmtpTestPeer peer("220-mx.test ESMTP\r\n220 second greeting line",
                    by_word({{"EHLO", "250-mx.test\r\n250 8BITMIME"}}));
  ClientConfig config(peer.port());
  SmtpReply reply{};
  ASSERT_EQ(deliver(f, &reply), 0) << err_get_text();
  EXPECT_EQ(reply.code, 250);
  EXPECT_EQ(peer.received(),
            "EHLO client.test\r\n"
            "MAIL FROM:<a@b.test>\r\n"
            "RCPT TO:<c@d.test>\r\n"
            "DATA\r\n"
            "Subject: hi\r\n"
            "\r\n"
            "..leading dot\r\n"
            "bare\n..\n"
            "last line without end\r\n"
            ".\r\n"
            "QUIT\r\n");
  smtp_reply_free(&reply);
}

// Scripts one answer per case and checks what the caller learns from it. When both greetings are
// refused, the stored code is that of HELO, the later one (550, not 502). The size refusal stores
// 999, as the peer itself refused nothing.
TEST(SmtpClient, OutcomesOfEachPhase) {
  struct Case {
    const char *name;
    std::string greeting;
    std::map<std::string, std::string> replies;
    int rc;
    int code;        // stored reply code
    bool permanent;
    const char *sender;
    const char *expect_in_wire;
  } cases[] = {
      {"mail_refused", "220 x", {{"MAIL", "553 no such sender"}}, ERR_REMOTE_MAIL_FROM_DENIED,
       553, true, "a@b.test", "MAIL FROM:<a@b.test>\r\nQUIT"},
      {"rcpt_refused", "220 x", {{"RCPT", "550 5.1.1 unknown"}}, ERR_REMOTE_RCPT_TO_DENIED, 550,
       true, "a@b.test", "RCPT TO:<c@d.test>\r\nQUIT"},
      {"rcpt_later", "220 x", {{"RCPT", "451 try later"}}, ERR_REMOTE_RCPT_TO_DENIED, 451, false,
       "a@b.test", nullptr},
      {"data_refused", "220 x", {{"DATA", "554 no data"}}, ERR_REMOTE_DATA_DENIED, 554, true,
       "a@b.test", nullptr},
      {"end_of_data_4xx", "220 x", {{".", "452 full"}}, ERR_BAD_SERVER_RESPONSE, 452, false,
       "a@b.test", nullptr},
      {"greeting_554", "554 go away", {}, ERR_BAD_SERVER_RESPONSE, 554, true, "a@b.test",
       nullptr},
      {"greeting_421", "421 busy", {}, ERR_BAD_SERVER_RESPONSE, 421, false, "a@b.test", nullptr},
      {"ehlo_then_helo", "220 x", {{"EHLO", "502 no"}}, 0, 250, false, "a@b.test",
       "EHLO client.test\r\nHELO client.test\r\nMAIL"},
      {"both_greetings_refused", "220 x", {{"EHLO", "502 no"}, {"HELO", "550 no"}},
       ERR_BAD_SERVER_RESPONSE, 550, true, "a@b.test", nullptr},
      {"null_sender", "220 x", {}, 0, 250, false, "", "MAIL FROM:<>\r\n"},
      {"size_limit", "220 x", {{"EHLO", "250-x\r\n250 SIZE 20"}}, ERR_REMOTE_MESSAGE_TOO_BIG,
       999, true, "a@b.test", nullptr},
      {"size_without_limit", "220 x", {{"EHLO", "250-x\r\n250 SIZE"}}, 0, 250, false, "a@b.test",
       nullptr},
  };
  SpoolFile f("Subject: twenty bytes");  // exactly 21 bytes: at or above 20 is refused
  for (const Case &c : cases) {
    SmtpTestPeer peer(c.greeting, by_word(c.replies));
    ClientConfig config(peer.port());
    SmtpReply reply{};
    EXPECT_EQ(deliver(f, &reply, c.sender), c.rc) << c.name;
    EXPECT_EQ(reply.code, c.code) << c.name;
    EXPECT_EQ(smtp_reply_is_permanent(&reply), c.permanent) << c.name;
    if (c.expect_in_wire)
      EXPECT_NE(peer.received().find(c.expect_in_wire), std::string::npos)
          << c.name << ": " << peer.received();
    smtp_reply_free(&reply);
  }
}

TEST(SmtpClient, DeadOrSilentPeersEndInBoundedTime) {
  SpoolFile f("Subject: s\r\n\r\nbody\r\n");
  struct Case {
    const char *name;
    std::string greeting;
    std::map<std::string, std::string> replies;
  } cases[] = {
      {"silent_greeting", "", {}},
      {"silent_after_data", "220 x", {{".", ""}}},
      {"closes_at_rcpt", "220 x", {{"RCPT", "<close>"}}},
      {"endless_reply", "220 x", {{"EHLO", [] {
                                     // With the end line this makes 601 lines, more than the 512
                                     // of SMTP_REPLY_LINES_MAX, so a reader that keeps to the
                                     // limit gives up before it sees "250 end".
                                     std::string r;
                                     for (int i = 0; i < 600; i++) r += "250-more\r\n";
                                     return r + "250 end";
                                   }()}}},
  };
  for (const Case &c : cases) {
    SmtpTestPeer peer(c.greeting, by_word(c.replies));
    ClientConfig config(peer.port(), 1);
    SmtpReply reply{};
    int64_t start = Sys_x_NowMs();
    EXPECT_LT(deliver(f, &reply), 0) << c.name;
    // The time-outs are 1 second here; the bound leaves room for several of them in a row but
    // catches an attempt that hangs.
    EXPECT_LT(Sys_x_NowMs() - start, 6000) << c.name;
    // Silence or a dropped connection must not be taken for a lasting refusal.
    EXPECT_FALSE(smtp_reply_is_permanent(&reply)) << c.name;
    smtp_reply_free(&reply);
  }
  // Nobody listening: the connect fails at once.
  int port = 0;
  {
    // This peer lives just long enough to be given a free port; its destructor closes the
    // listener, which leaves a port that nobody serves.
    SmtpTestPeer gone("220 x", by_word({}));
    port = gone.port();
  }
  ClientConfig config(port, 1);
  SmtpReply reply{};
  EXPECT_EQ(deliver(f, &reply), ERR_SOCKET_CREATE);
}

std::string b64(const std::string &text) {
  char out[512];
  size_t n = 0;
  // Passes the string's size rather than relying on a terminator, so the NUL bytes inside a PLAIN
  // credential are encoded too.
  EXPECT_EQ(base64_encode(text.data(), text.size(), out, sizeof out, &n), 0);
  return std::string(out, n);
}

TEST(SmtpClient, GatewayAuthenticationMechanisms) {
  SpoolFile f("Subject: s\r\n\r\nbody\r\n");
  const std::string challenge = "<1896.697170952@gw.test>";
  char digest[MD5_HEX_SIZE];
  // The digest is taken over the plain challenge with the password as key, while the peer sends
  // the challenge in base64, so the client has to decode it first.
  ASSERT_EQ(hmac_md5_hex("tanstaaf", challenge.c_str(), digest), 0);
  struct Case {
    int mechanism;
    // For LOGIN and CRAM-MD5 the expected base64 answers are themselves keys; a wrong answer would
    // get "250 OK" in place of the scripted reply.
    std::map<std::string, std::string> replies;
    // The PLAIN credential is NUL, "tim", NUL, "tanstaaf": 1 + 3 + 1 + 8 = 13 bytes. Its length is
    // given because a string built from the pointer alone would end at the first NUL.
    std::string expected;  // the authentication lines on the wire
  } cases[] = {
      {CONFIG_GWAUTH_PLAIN, {{"AUTH", "235 ok"}},
       "AUTH PLAIN " + b64(std::string("\0tim\0tanstaaf", 13)) + "\r\n"},
      {CONFIG_GWAUTH_LOGIN, {{"AUTH", "334 VXNlcm5hbWU6"}, {b64("tim"), "334 UGFzc3dvcmQ6"},
                             {b64("tanstaaf"), "235 ok"}},
       "AUTH LOGIN\r\n" + b64("tim") + "\r\n" + b64("tanstaaf") + "\r\n"},
      {CONFIG_GWAUTH_CRAM_MD5, {{"AUTH", "334 " + b64(challenge)}, {b64("tim " + std::string(digest)), "235 ok"}},
       "AUTH CRAM-MD5\r\n" + b64("tim " + std::string(digest)) + "\r\n"},
  };
  for (const Case &c : cases) {
    SmtpTestPeer peer("220 gw", by_word(c.replies));
    ClientConfig config(peer.port());
    SmtpGateway gateway{"relay@b.test", "tim", "tanstaaf", c.mechanism};
    SmtpReply reply{};
    EXPECT_EQ(deliver(f, &reply, "a@b.test", &gateway), 0) << c.mechanism << err_get_text();
    std::string wire = peer.received();
    size_t from = wire.find("AUTH");
    size_t mail = wire.find("MAIL FROM");
    // Stops the test here, since substr with npos as its start would throw.
    ASSERT_NE(from, std::string::npos);
    EXPECT_EQ(wire.substr(from, mail - from), c.expected) << c.mechanism;
    // The gateway sender goes first, the message's own sender rides along.
    EXPECT_NE(wire.find("MAIL FROM:<relay@b.test> orgsender=a@b.test\r\n"), std::string::npos);
    smtp_reply_free(&reply);
  }
}

// A failed login or an unusable gateway setting must end the attempt before MAIL FROM. In the
// orgsender case the peer refuses both MAIL commands, so the wire shows the second try although
// the delivery still fails.
TEST(SmtpClient, GatewayRefusalsAndMisconfiguration) {
  SpoolFile f("Subject: s\r\n\r\nbody\r\n");
  struct Case {
    const char *name;
    SmtpGateway gateway;
    std::map<std::string, std::string> replies;
    int rc;
    // Null means more than "not checked": the last check of the loop then requires that no MAIL
    // FROM was sent at all.
    const char *wire_has;
  } cases[] = {
      {"auth_refused", {"r@b.test", "tim", "bad", CONFIG_GWAUTH_PLAIN}, {{"AUTH", "535 no"}},
       ERR_BAD_SERVER_RESPONSE, nullptr},
      {"unknown_mechanism", {"r@b.test", "tim", "pw", 7}, {}, ERR_SMTP_AUTH_MODE, nullptr},
      {"no_user", {"r@b.test", "", "pw", CONFIG_GWAUTH_LOGIN}, {}, ERR_SMTP_AUTH_CONFIG, nullptr},
      // A gateway that does not know orgsender= is asked again without it.
      {"orgsender_refused", {"r@b.test", "tim", "pw", CONFIG_GWAUTH_PLAIN},
       {{"AUTH", "235 ok"}, {"MAIL", "555 unknown parameter"}}, ERR_REMOTE_MAIL_FROM_DENIED,
       "MAIL FROM:<r@b.test> orgsender=a@b.test\r\nMAIL FROM:<r@b.test>\r\n"},
  };
  for (const Case &c : cases) {
    SmtpTestPeer peer("220 gw", by_word(c.replies));
    ClientConfig config(peer.port());
    SmtpReply reply{};
    EXPECT_EQ(deliver(f, &reply, "a@b.test", &c.gateway), c.rc) << c.name;
    if (c.wire_has)
      EXPECT_NE(peer.received().find(c.wire_has), std::string::npos) << peer.received();
    EXPECT_EQ(peer.received().find("MAIL FROM") != std::string::npos, c.wire_has != nullptr)
        << c.name;
    smtp_reply_free(&reply);
  }
}

// A line break in the address would start a second command and ">" would end the path early, so
// such senders are refused instead of being sent. One peer serves all three, as none may get as
// far as MAIL.
TEST(SmtpClient, AddressesThatWouldBreakTheCommandLine) {
  SpoolFile f("Subject: s\r\n\r\nbody\r\n");
  SmtpTestPeer peer("220 x", by_word({}));
  ClientConfig config(peer.port());
  for (const char *sender : {"a@b\r\nRCPT TO:<x@evil>", "a>@b", "a\n@b"}) {
    SmtpReply reply{};
    EXPECT_EQ(deliver(f, &reply, sender), ERR_BAD_ADDRESS) << sender;
  }
  EXPECT_EQ(peer.received().find("MAIL"), std::string::npos);
}

TEST(SmtpClient, ChannelListShowsOpenChannelsAndWrapsItsSequence) {
  smtp_channel_list_init();
  // 90000 is the highest sequence number: from 89999 the first channel gets 90000 and the second
  // wraps to 0.
  smtp_channel_list_set_sequence(89999);
  uint64_t a = smtp_channel_list_add("mx1.test", "h", "a@b", "c@d");
  uint64_t b = smtp_channel_list_add("mx2.test", "h", "", "e@f");
  // count goes in as the most lines wanted and comes back as the lines made.
  int count = 5, total = 0;
  char *text = smtp_channel_list_text(0, &count, &total);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text,
               "90000\tmx1.test\th\ta@b\tc@d\tActivate\r\n0\tmx2.test\th\t\te@f\tActivate\r\n");
  EXPECT_EQ(count, 2);
  EXPECT_EQ(total, 2);
  Sys_x_Free(text);
  // Start 1 skips the first channel, so the single line allowed is that of mx2.test.
  count = 1;
  text = smtp_channel_list_text(1, &count, &total);
  EXPECT_STREQ(text, "0\tmx2.test\th\t\te@f\tActivate\r\n");
  Sys_x_Free(text);
  smtp_channel_list_remove(a);
  smtp_channel_list_remove(b);
  // Set to a non-zero value again, so that the 0 below proves the call wrote it.
  count = 5;
  EXPECT_EQ(smtp_channel_list_text(0, &count, &total), nullptr);
  EXPECT_EQ(count, 0);
}

}  // namespace
