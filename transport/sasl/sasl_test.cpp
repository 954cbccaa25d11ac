// The SASL exchanges over a scripted I/O table: what each mechanism sends,
// what it takes from the answers, and the answers it refuses.
#include "transport/sasl/sasl.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/sys/err.h"
#include "foundation/text/base64.h"

namespace {

std::string b64(const std::string &data) {
  // Base64 gives four characters for each started group of three bytes, and one byte is spare: for
  // the four bytes of "demo" that is (4 + 2) / 3 * 4 + 1 = 9. The resize below cuts the text to
  // the length the encoder reported.
  std::string out((data.size() + 2) / 3 * 4 + 1, '\0');
  size_t n = 0;
  EXPECT_EQ(base64_encode(data.data(), data.size(), out.data(), out.size(), &n), 0);
  out.resize(n);
  return out;
}

// Answers from a script; records the challenges. A missing answer or a
// failing send is an I/O failure.
struct Script {
  std::vector<std::string> answers;
  std::vector<std::string> challenges;
  // Index of the next answer. It moves only when an answer is handed out, so it also tells how
  // many were read.
  size_t next = 0;
  bool send_fails = false;
};

bool send_challenge(void *context, const char *base64) {
  auto *script = static_cast<Script *>(context);
  // Recorded before the result is returned, so a challenge whose send fails is in the list too.
  script->challenges.push_back(base64);
  return !script->send_fails;
}

bool read_answer(void *context, char *buffer, size_t size) {
  auto *script = static_cast<Script *>(context);
  // A script that has run out fails the read. The row "login no password" uses this: one answer
  // for two prompts must end in ERR_TIMEOUT.
  if (script->next >= script->answers.size()) return false;
  snprintf(buffer, size, "%s", script->answers[script->next++].c_str());
  return true;
}

// The input of one exchange and what must come out of it. Rows that fail expect an empty login and
// secret, so a refused answer must leave nothing behind in the SaslAnswer.
struct Case {
  const char *name;
  SaslMech mech;
  std::string initial;       // "" for none
  std::vector<std::string> answers;
  int result;
  std::string login, secret;
  std::vector<std::string> challenges;  // decoded
};

const char *kStamp = "<12.34@demo.test>";

TEST(Sasl, Exchanges) {
  // Built by count, because a string made from the literal "\0" would end at that NUL and be
  // empty.
  const std::string nul(1, '\0');
  // The LOGIN rows with a bad name ("*", or a NUL inside) still expect both prompts: the name is
  // refused only after the password was asked for. A control character is refused in a login but
  // kept in a password, as "p\tw\n" shows.
  const Case cases[] = {
      {"plain", SASL_MECH_PLAIN, b64(nul + "demo" + nul + "pass word"), {}, 0, "demo",
       "pass word", {}},
      {"plain authzid ignored", SASL_MECH_PLAIN, b64("boss" + nul + "demo" + nul + "pw"), {}, 0,
       "demo", "pw", {}},
      {"plain no response", SASL_MECH_PLAIN, "", {}, ERR_SMTP_COMMAND_SYNTAX, "", "", {}},
      {"plain empty response", SASL_MECH_PLAIN, "=", {}, ERR_SMTP_COMMAND_SYNTAX, "", "", {}},
      {"plain bad base64", SASL_MECH_PLAIN, "AGRlbW8AcH*3", {}, ERR_SMTP_COMMAND_SYNTAX, "", "",
       {}},
      {"plain one nul", SASL_MECH_PLAIN, b64("demo" + nul + "pw"), {}, ERR_SMTP_COMMAND_SYNTAX,
       "", "", {}},
      {"plain three nuls", SASL_MECH_PLAIN, b64(nul + "demo" + nul + "p" + nul + "w"), {},
       ERR_SMTP_COMMAND_SYNTAX, "", "", {}},
      {"plain empty login", SASL_MECH_PLAIN, b64(nul + nul + "pw"), {}, ERR_SMTP_COMMAND_SYNTAX,
       "", "", {}},
      {"plain empty password", SASL_MECH_PLAIN, b64(nul + "demo" + nul), {},
       ERR_SMTP_COMMAND_SYNTAX, "", "", {}},
      {"plain line break in login", SASL_MECH_PLAIN, b64(nul + "de\r\nmo" + nul + "pw"), {},
       ERR_SMTP_COMMAND_SYNTAX, "", "", {}},
      {"plain line break in password", SASL_MECH_PLAIN, b64(nul + "demo" + nul + "p\tw\n"), {},
       0, "demo", "p\tw\n", {}},
      {"login two prompts", SASL_MECH_LOGIN, "", {b64("demo"), b64("pw")}, 0, "demo", "pw",
       {"Username:", "Password:"}},
      {"login user on the line", SASL_MECH_LOGIN, b64("demo@demo.test"), {b64("pw")}, 0,
       "demo@demo.test", "pw", {"Password:"}},
      {"login cancelled", SASL_MECH_LOGIN, "", {"*", b64("pw")}, ERR_SMTP_COMMAND_SYNTAX, "", "",
       {"Username:", "Password:"}},
      {"login nul in name", SASL_MECH_LOGIN, "", {b64("de" + nul + "mo"), b64("pw")},
       ERR_SMTP_COMMAND_SYNTAX, "", "", {"Username:", "Password:"}},
      {"login no password", SASL_MECH_LOGIN, "", {b64("demo")}, ERR_TIMEOUT, "", "",
       {"Username:", "Password:"}},
      {"cram", SASL_MECH_CRAM_MD5, "", {b64("demo 0123456789abcdef0123456789abcdef")}, 0, "demo",
       "0123456789abcdef0123456789abcdef", {kStamp}},
      {"cram control in login", SASL_MECH_CRAM_MD5, "", {b64("de\x7fmo 0123")},
       ERR_SMTP_COMMAND_SYNTAX, "", "", {kStamp}},
      {"cram no blank", SASL_MECH_CRAM_MD5, "", {b64("demo")}, ERR_SMTP_COMMAND_SYNTAX, "", "",
       {kStamp}},
      {"cram empty digest", SASL_MECH_CRAM_MD5, "", {b64("demo ")}, ERR_SMTP_COMMAND_SYNTAX, "",
       "", {kStamp}},
      {"cram no answer", SASL_MECH_CRAM_MD5, "", {}, ERR_TIMEOUT, "", "", {kStamp}},
      {"unknown", SASL_MECH_NONE, "", {}, ERR_SMTP_COMMAND_SYNTAX, "", "", {}},
  };
  for (const Case &c : cases) {
    Script script;
    script.answers = c.answers;
    SaslIo io{&script, send_challenge, read_answer};
    // Left uninitialised, so the empty texts expected after a failure have to be written by
    // sasl_exchange itself.
    SaslAnswer answer;
    int rc = sasl_exchange(c.mech, c.initial.empty() ? nullptr : c.initial.c_str(), kStamp, &io,
                           &answer);
    EXPECT_EQ(rc, c.result) << c.name;
    EXPECT_EQ(answer.login, c.login) << c.name;
    EXPECT_EQ(answer.secret, c.secret) << c.name;
    std::vector<std::string> sent;
    for (const std::string &text : script.challenges) {
      char decoded[256];
      size_t n = 0;
      // ASSERT leaves the whole test at the first challenge that does not decode, so the rows
      // after it are not run.
      ASSERT_EQ(base64_decode(text.c_str(), text.size(), decoded, sizeof decoded, &n), 0);
      sent.emplace_back(decoded, n);
    }
    EXPECT_EQ(sent, c.challenges) << c.name;
  }
}

TEST(Sasl, FailedChallengeSendIsAnIoError) {
  Script script;
  // Both answers are at hand, so ERR_TIMEOUT can only come from the failed send. The index still
  // being 0 shows that no answer is read after a challenge that did not go out.
  script.answers = {b64("demo"), b64("pw")};
  script.send_fails = true;
  SaslIo io{&script, send_challenge, read_answer};
  SaslAnswer answer;
  EXPECT_EQ(sasl_exchange(SASL_MECH_LOGIN, nullptr, kStamp, &io, &answer), ERR_TIMEOUT);
  EXPECT_EQ(script.next, 0u);
}

// The whole word has to match, in any case: "cram-MD5" is taken, "CRAM-MD5x" is not, although it
// begins with a known name.
TEST(Sasl, MechanismWords) {
  const struct {
    const char *word;
    SaslMech mech;
  } cases[] = {{"PLAIN", SASL_MECH_PLAIN}, {"plain", SASL_MECH_PLAIN}, {"Login", SASL_MECH_LOGIN},
               {"cram-MD5", SASL_MECH_CRAM_MD5}, {"CRAM-MD5x", SASL_MECH_NONE},
               {"DIGEST-MD5", SASL_MECH_NONE}, {"", SASL_MECH_NONE}, {nullptr, SASL_MECH_NONE}};
  for (const auto &c : cases) EXPECT_EQ(sasl_mech_parse(c.word), c.mech) << (c.word ? c.word : "null");
  EXPECT_STREQ(sasl_mech_name(SASL_MECH_CRAM_MD5), "CRAM-MD5");
}

// Two calls in a row normally fall into the same second, so the difference has to come from the
// number in the stamp and not from the time.
TEST(Sasl, StampsNeverRepeat) {
  char first[SASL_STAMP_SIZE], second[SASL_STAMP_SIZE];
  sasl_stamp_new("demo.test", first, sizeof first);
  sasl_stamp_new("demo.test", second, sizeof second);
  EXPECT_STRNE(first, second);
  EXPECT_EQ(first[0], '<');
  EXPECT_NE(strstr(first, "@demo.test>"), nullptr);
}

}  // namespace
