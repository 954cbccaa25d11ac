// The tokenizer fed one byte at a time, and sequence sets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/imap4/imap_private.h"
#include "access/imap4/imap_test_io.h"

namespace {

// Checks the tokenizer, the sequence set parser and the mailbox wildcard match, mostly by tables
// of inputs with expected results. The token cases get one byte per read, so the buffer is
// refilled in the middle of tokens and literals. Each case has its own scripted session, and what
// that session wrote is compared as well.
struct TokenCase {
  const char *input;
  std::vector<std::pair<int, std::string>> tokens;  // kind, text (atoms, strings)
  const char *output;                               // what the session wrote
};

// Accepts null, so a failure message can be built for a missing token too.
std::string describe(const ImapToken *t) {
  if (!t) return "null";
  return std::to_string(t->kind) + ":" + t->text;
}

TEST(ImapToken, TableTrickled) {
  // Cases may stop before their input does; only the listed tokens are read. In "{5}" the line
  // break counts, as a, b, CR, LF and c make the five bytes. The "{8193}" case reads twice to show
  // that the error stays and that the notice is sent once.
  const TokenCase kCases[] = {
      {"a1 FETCH 1 (FLAGS)\r\n",
       {{IMAP_TOK_ATOM, "A1"}, {IMAP_TOK_ATOM, "FETCH"}, {IMAP_TOK_NUMBER, "1"},
        {IMAP_TOK_LPAREN, ""}, {IMAP_TOK_ATOM, "FLAGS"}, {IMAP_TOK_RPAREN, ""},
        {IMAP_TOK_EOL, ""}},
       ""},
      {"\"a \\\"q\\\" \\\\ b\" 12ab nil NIL\n",
       {{IMAP_TOK_QUOTED, "a \"q\" \\ b"}, {IMAP_TOK_ATOM, "12AB"}, {IMAP_TOK_NIL, "NIL"},
        {IMAP_TOK_NIL, "NIL"}, {IMAP_TOK_EOL, ""}},
       ""},
      {"{5}\r\nab\r\nc x\r\n",
       {{IMAP_TOK_QUOTED, "ab\r\nc"}, {IMAP_TOK_ATOM, "X"}, {IMAP_TOK_EOL, ""}},
       "+ OK\r\n"},
      {"{0}\r\n)\r\n", {{IMAP_TOK_QUOTED, ""}, {IMAP_TOK_RPAREN, ""}}, "+ OK\r\n"},
      {"{8193}\r\nzzz\r\n", {{IMAP_TOK_ERROR, ""}, {IMAP_TOK_ERROR, ""}},
       "* NO [ALERT] IMAP command too long.\r\n"},
      {"{12x}\r\n", {{IMAP_TOK_ERROR, ""}}, ""},
      {"{99999999999}\r\n", {{IMAP_TOK_ERROR, ""}}, ""},
      {"\"open\r\n", {{IMAP_TOK_ERROR, ""}}, ""},
      {"BODY[HEADER.FIELDS (From)]<0.10>\r\n",
       {{IMAP_TOK_ATOM, "BODY"}, {IMAP_TOK_LBRACKET, ""}, {IMAP_TOK_ATOM, "HEADER.FIELDS"},
        {IMAP_TOK_LPAREN, ""}, {IMAP_TOK_ATOM, "FROM"}, {IMAP_TOK_RPAREN, ""},
        {IMAP_TOK_RBRACKET, ""}, {IMAP_TOK_ATOM, "<0.10>"}},
       ""},
      {"\\Seen \\Flagged)\r\n",
       {{IMAP_TOK_ATOM, "\\SEEN"}, {IMAP_TOK_ATOM, "\\FLAGGED"}, {IMAP_TOK_RPAREN, ""}}, ""},
      {"4294967295 4294967296\r\n",
       {{IMAP_TOK_NUMBER, "4294967295"}, {IMAP_TOK_ATOM, "4294967296"}}, ""},
      {"\r\n", {{IMAP_TOK_EOL, ""}, {IMAP_TOK_EOL, ""}}, ""},
  };
  for (const TokenCase &c : kCases) {
    TestSession t(c.input, 1);
    for (size_t i = 0; i < c.tokens.size(); ++i) {
      const ImapToken *token = imap_token_upper(t.s);
      // Has to stop the test here, because the lines below dereference the token.
      ASSERT_NE(token, nullptr) << c.input << " token " << i;
      EXPECT_EQ(token->kind, c.tokens[i].first) << c.input << " token " << i << " " << describe(token);
      // Other kinds are left out because a parenthesis or line end does not reset the text, which
      // may still be that of the token before.
      if (token->kind == IMAP_TOK_ATOM || token->kind == IMAP_TOK_QUOTED ||
          token->kind == IMAP_TOK_NUMBER) {
        EXPECT_EQ(token->text, c.tokens[i].second) << c.input;
      }
    }
    // Compared after the last token, so a malformed length such as "{12x}" is also shown to draw
    // no reply.
    EXPECT_EQ(t.output(), c.output) << c.input;
  }
}

// The broken string is followed by a good line, so the test shows that the error lasts exactly
// until the skip. imap_token does not fold case, hence "next" in small letters.
TEST(ImapToken, SkipLineClearsAnErrorAndTheNumberOfAnAtom) {
  TestSession t("\"bad\r\nnext\r\n", 1);
  EXPECT_EQ(imap_token(t.s)->kind, IMAP_TOK_ERROR);
  EXPECT_EQ(imap_token(t.s)->kind, IMAP_TOK_ERROR);  // sticky
  EXPECT_TRUE(imap_skip_line(t.s));
  const ImapToken *token = imap_token(t.s);
  EXPECT_EQ(token->kind, IMAP_TOK_ATOM);
  EXPECT_EQ(token->text, "next");
  EXPECT_TRUE(imap_skip_line(t.s));
  EXPECT_EQ(imap_token(t.s), nullptr);  // input ended
}

TEST(ImapSequenceSet, Parse) {
  struct Case {
    const char *text;
    bool valid;
    std::vector<ImapRange> ranges;
  };
  // In a range 0 stands for "*", which is unambiguous because a written "0" is refused. So
  // "1:5,7,9:*" gives 1 to 5, 7 to 7 and 9 to 0, and "*:3" keeps its order as 0 to 3. Leading
  // zeros, empty items and values past 32 bits are invalid.
  const Case kCases[] = {
      {"1", true, {{1, 1}}},
      {"1:5,7,9:*", true, {{1, 5}, {7, 7}, {9, 0}}},
      {"*:3", true, {{0, 3}}},
      {"4294967295", true, {{4294967295u, 4294967295u}}},
      {"4294967296", false, {}},
      {"0", false, {}},
      {"01", false, {}},
      {"1,", false, {}},
      {"1:", false, {}},
      {"1::2", false, {}},
      {"a", false, {}},
      {"", false, {}},
  };
  for (const Case &c : kCases) {
    std::vector<ImapRange> ranges;
    EXPECT_EQ(imap_parse_sequence_set(c.text, &ranges), c.valid) << c.text;
    // What a refused set leaves in ranges is not checked, so callers should not count on it.
    if (!c.valid) continue;
    ASSERT_EQ(ranges.size(), c.ranges.size()) << c.text;
    for (size_t i = 0; i < ranges.size(); ++i) {
      EXPECT_EQ(ranges[i].first, c.ranges[i].first) << c.text;
      EXPECT_EQ(ranges[i].last, c.ranges[i].last) << c.text;
    }
  }
}

TEST(ImapMailboxWildcard, Match) {
  struct Case {
    const char *name, *pattern;
    bool match;
  };
  const Case kCases[] = {
      {"INBOX", "*", true},           {"Work/Projects", "*", true},
      {"Work/Projects", "%", false},  {"Work", "%", true},
      {"Work/Projects", "Work/%", true}, {"Work/Projects/x", "Work/%", false},
      {"Work/Projects/x", "Work/*", true}, {"INBOX", "INBOX", true},
      {"INBOXX", "INBOX", false},     {"Archive", "A%e", true},
      {"Archive", "a*", false},       {"", "", true},
  };
  for (const Case &c : kCases)
    EXPECT_EQ(imap_mailbox_wildcard_match(c.name, c.pattern, '/') == 0, c.match)
        << c.name << " ~ " << c.pattern;
}

}  // namespace
