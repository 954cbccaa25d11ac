// SEARCH keys over a small folder: flags, sets, sizes, dates, decoded
// header text, extracted body text, charsets and syntax errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/imap4/imap_test_selected.h"

namespace {

// Each message serves certain keys: the first has an encoded subject and a Date that is already
// the next day in UTC, the second a base64 body and no Date, the third an address with comments
// and 3000 filler bytes to pass the size limit of 1000.
const std::vector<std::string> kMessages = {
    "From: Alice <alice@demo.test>\r\nSubject: =?utf-8?q?K=C3=A4se?=\r\n"
    "Date: Mon, 02 Feb 2009 23:30:00 -0500\r\n\r\nhello world\r\n",
    "From: carol@demo.test\r\nCc: dave@demo.test\r\nSubject: report\r\n"
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
    "U2VjcmV0IHdvcmQ=\r\n",
    "From: <eve (x)@ (y) demo.test>\r\nSubject: other\r\n\r\n" + std::string(3000, 'y') + "\r\n",
};
// One string per message, in order. The cases below expect the first message to be SEEN, the
// second FLAGGED, and the third both ANSWERED and DELETED.
const std::vector<const char *> kLetters = {"---S-", "-F---", "A-E--"};

TEST(ImapSearch, Keys) {
  struct Case {
    const char *keys;
    const char *matches;  // sequence numbers; UIDs are 10, 11, 12
  };
  const Case kCases[] = {
      {"ALL", " 1 2 3"},
      {"SEEN", " 1"},
      {"UNSEEN", " 2 3"},
      {"OR SEEN FLAGGED", " 1 2"},
      {"NOT (ANSWERED DELETED)", " 1 2"},
      {"3:2", " 2 3"},
      {"*", " 3"},
      {"UID 11:*", " 2 3"},
      {"FROM ALICE", " 1"},
      {"FROM eve@demo.test", " 3"},  // the address without its comments
      {"HEADER FROM eve@demo.test", ""},
      {"SUBJECT \"k\xe4se\"", " 1"},             // ISO-8859-1 by default
      {"CHARSET UTF-8 SUBJECT K\xc3\xa4SE", " 1"},  // case folded for ASCII only
      {"HEADER CC dave", " 2"},
      {"HEADER X-None \"\"", ""},
      {"BODY \"secret WORD\"", " 2"},  // the decoded text
      {"BODY U2Vj", ""},
      {"TEXT eve", " 3"},
      {"LARGER 1000", " 3"},
      {"SMALLER 1000", " 1 2"},
      {"SENTON 2-Feb-2009", " 1"},  // the sender's own day, not UTC's
      {"SENTBEFORE 3-Feb-2009", " 1"},
      {"KEYWORD $Junk", ""},
      {"UNKEYWORD $Junk", " 1 2 3"},
  };
  for (const Case &c : kCases) {
    // Each case gets its own session, so a failure points at one set of keys.
    SelectedSession session(kMessages, std::string("SEARCH ") + c.keys + "\r\n", kLetters);
    std::string out = session.run();
    EXPECT_EQ(out, std::string("* SEARCH") + c.matches + "\r\nt OK SEARCH done.\r\n") << c.keys;
  }
  // The literal is asked for with "+ OK" before its five bytes are taken, so that line comes ahead
  // of the result.
  SelectedSession literal(kMessages, "SEARCH FROM {5}\r\nalice\r\n", kLetters);
  EXPECT_EQ(literal.run(), "+ OK\r\n* SEARCH 1\r\nt OK SEARCH done.\r\n");
  // 2:3 selects by sequence number although the answer lists UIDs.
  SelectedSession uid(kMessages, "UID SEARCH 2:3\r\n", kLetters);
  EXPECT_EQ(uid.run(), "* SEARCH 11 12\r\nt OK SEARCH done.\r\n");
}

TEST(ImapSearch, Refusals) {
  // An unknown charset is refused with NO, unlike the syntax errors below, which get BAD.
  SelectedSession charset(kMessages, "SEARCH CHARSET X-NONE ALL\r\n");
  EXPECT_EQ(charset.run(), "t NO X-NONE character set is not supported.\r\n");
  // Missing keys or arguments, empty and unclosed parentheses, unusable values, an unknown word,
  // and a key sent as a literal, which parse_key does not take.
  const char *const kBad[] = {"SEARCH\r\n", "SEARCH FROM\r\n", "SEARCH ()\r\n",
                              "SEARCH (SEEN\r\n", "SEARCH OR SEEN\r\n", "SEARCH 0\r\n",
                              "SEARCH BEFORE yesterday\r\n", "SEARCH LARGER x\r\n",
                              "SEARCH NOSUCHKEY\r\n", "SEARCH {5}\r\nSEEN \r\n"};
  for (const char *command : kBad) {
    SelectedSession session(kMessages, command);
    std::string out = session.run_failed();
    if (out.rfind("+ OK\r\n", 0) == 0) out.erase(0, 6);  // a literal was taken first
    EXPECT_EQ(out, "t BAD command unknown or arguments invalid\r\n") << command;
  }
}

}  // namespace
