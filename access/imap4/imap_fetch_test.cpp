// FETCH against the MIME fixtures of access/mail/testdata: BODYSTRUCTURE,
// BODY[section] with partials, ENVELOPE and the bare-LF conversion, driven
// through the dispatcher of a scripted session.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "access/imap4/imap_private.h"
#include "access/imap4/imap_test_selected.h"

namespace {

// Returns the file's bytes unchanged. A name that cannot be opened gives an empty string rather
// than an error, so a mistyped fixture shows up as a wrong reply in the comparison, not as a
// failure here.
std::string fixture(const std::string &name) {
  // Built from the path the compiler was given for this source: two parent_path() steps take
  // access/imap4/imap_fetch_test.cpp to access, then mail/testdata is added. If that path is
  // relative, the test has to run from a directory where it still resolves.
  std::filesystem::path dir =
      std::filesystem::path(__FILE__).parent_path().parent_path() / "mail" / "testdata";
  // Binary mode matters because the cases count CR and LF exactly; a text-mode read may turn CR LF
  // into LF on some platforms and shift sizes and literal counts.
  std::ifstream in(dir / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One row: a message, one command, and the whole reply it must produce. The members are borrowed
// pointers, so whatever they point into has to outlive the table. None may be null: the runner
// looks at the first character of fixture and builds a string from message, which also ends at the
// first NUL.
struct FetchCase {
  const char *fixture;  // testdata file, or "" for the text below
  const char *message;
  const char *command;
  // The complete output, compared byte for byte: untagged lines, literal counts and data, and the
  // closing tagged line. The commands carry no tag of their own; replies are expected under the
  // tag "t".
  const char *expected;
};

TEST(ImapFetch, SectionsAndStructures) {
  // Header of 43 bytes (13 for Subject, 28 for From, 2 for the blank line) and a body of 7, so 50
  // bytes are stored. The bare LF after "ab" adds one on the wire, which gives the 51 and the {8}
  // below. The quoted pairs in the name check that escapes are undone when read and put back when
  // sent. Changing this text means recounting every row that uses it.
  const std::string plain = "Subject: hi\r\nFrom: \"A \\\"B\\\"\" <a@x.test>\r\n\r\nab\ncd\r\n";
  // Sizes can be checked by hand. In the digest row the nested header takes 16 + 12 + 2 = 30 bytes
  // and "m body" 6, so the part is 36 bytes with 3 line ends; the CR LF before "--d" counts for
  // neither part, which is why the inner text reports 6 bytes and 0 lines. In the text/html row no
  // boundary follows, so "<p>" keeps its CR LF and reports 5 bytes and 1 line.
  const FetchCase kCases[] = {
      // Bare LFs go out as CR LF and are counted so.
      {"", plain.c_str(), "FETCH 1 (RFC822.SIZE BODY.PEEK[TEXT])\r\n",
       "* 1 FETCH (RFC822.SIZE 51 BODY[TEXT] {8}\r\nab\r\ncd\r\n)\r\nt OK FETCH completed.\r\n"},
      {"", plain.c_str(), "FETCH 1 BODY.PEEK[]<2.5>\r\n",
       "* 1 FETCH (BODY[]<2> {5}\r\nbject)\r\nt OK FETCH completed.\r\n"},
      {"", plain.c_str(), "FETCH 1 BODY.PEEK[HEADER.FIELDS (subject)]\r\n",
       "* 1 FETCH (BODY[HEADER.FIELDS (\"SUBJECT\")] {15}\r\nSubject: hi\r\n\r\n)\r\n"
       "t OK FETCH completed.\r\n"},
      {"", plain.c_str(), "FETCH 1 BODY.PEEK[HEADER.FIELDS.NOT (Subject)]\r\n",
       "* 1 FETCH (BODY[HEADER.FIELDS.NOT (\"SUBJECT\")] {30}\r\nFrom: \"A \\\"B\\\"\" "
       "<a@x.test>\r\n\r\n)\r\nt OK FETCH completed.\r\n"},
      {"", plain.c_str(), "FETCH 1 BODY.PEEK[2]\r\n",
       "* 1 FETCH (BODY[2] {0}\r\n)\r\nt OK FETCH completed.\r\n"},
      {"", plain.c_str(), "FETCH 1 ENVELOPE\r\n",
       "* 1 FETCH (ENVELOPE (NIL \"hi\" ((\"A \\\"B\\\"\" NIL \"a\" \"x.test\")) "
       "((\"A \\\"B\\\"\" NIL \"a\" \"x.test\")) ((\"A \\\"B\\\"\" NIL \"a\" \"x.test\")) "
       "NIL NIL NIL NIL NIL))\r\nt OK FETCH completed.\r\n"},
      // Comments are no part of a display name; a field that is there but
      // empty is "", one that is missing NIL.
      {"", "From: (a comment) Dee <dee@x.test> (another)\r\nSubject:\r\n\r\nb\r\n",
       "FETCH 1 ENVELOPE\r\n",
       "* 1 FETCH (ENVELOPE (NIL \"\" ((\"Dee\" NIL \"dee\" \"x.test\")) "
       "((\"Dee\" NIL \"dee\" \"x.test\")) ((\"Dee\" NIL \"dee\" \"x.test\")) "
       "NIL NIL NIL NIL NIL))\r\nt OK FETCH completed.\r\n"},
      // Groups, empty or holding only a comment, end with the group's end;
      // a field of nothing but a comment holds no address.
      {"", "To: g: a@x.test;, h: (c) ;\r\nCc: (nobody)\r\n\r\nb\r\n", "FETCH 1 ENVELOPE\r\n",
       "* 1 FETCH (ENVELOPE (NIL NIL NIL NIL NIL ((NIL NIL \"g\" NIL)(NIL NIL \"a\" \"x.test\")"
       "(NIL NIL NIL NIL)(NIL NIL \"h\" NIL)(NIL NIL NIL NIL)) NIL NIL NIL NIL))\r\n"
       "t OK FETCH completed.\r\n"},
      // A source route goes into the address's route field.
      {"", "From: Al <@relay.test:al@x.test>\r\n\r\nb\r\n", "FETCH 1 ENVELOPE\r\n",
       "* 1 FETCH (ENVELOPE (NIL NIL ((\"Al\" \"@relay.test\" \"al\" \"x.test\")) "
       "((\"Al\" \"@relay.test\" \"al\" \"x.test\")) ((\"Al\" \"@relay.test\" \"al\" \"x.test\")) "
       "NIL NIL NIL NIL NIL))\r\nt OK FETCH completed.\r\n"},
      // A digest's part without Content-Type is a message of its own.
      {"", "Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nFrom: m@x.test\r\n"
           "Subject: m\r\n\r\nm body\r\n--d\r\nContent-Type: text/plain\r\n\r\nt\r\n--d--\r\n",
       "FETCH 1 (BODY BODY.PEEK[1.HEADER] BODY.PEEK[1.TEXT])\r\n",
       "* 1 FETCH (BODY ((\"message\" \"rfc822\" NIL NIL NIL \"7BIT\" 36 (NIL \"m\" "
       "((NIL NIL \"m\" \"x.test\")) ((NIL NIL \"m\" \"x.test\")) ((NIL NIL \"m\" \"x.test\")) "
       "NIL NIL NIL NIL NIL) (\"text\" \"plain\" (\"CHARSET\" \"US-ASCII\") NIL NIL \"7BIT\" 6 0) 3)"
       "(\"text\" \"plain\" NIL NIL NIL \"7BIT\" 1 0) \"digest\") BODY[1.HEADER] {30}\r\n"
       "From: m@x.test\r\nSubject: m\r\n\r\n BODY[1.TEXT] {6}\r\nm body)\r\n"
       "t OK FETCH completed.\r\n"},
      // The extension data: MD5, disposition, language and location.
      {"", "Content-Type: text/html\r\nContent-MD5: Q2hlY2s=\r\nContent-Language: de, (x) en\r\n"
           "Content-Location: http://x.test/a\r\nContent-Disposition: inline\r\n\r\n<p>\r\n",
       "FETCH 1 BODYSTRUCTURE\r\n",
       "* 1 FETCH (BODYSTRUCTURE (\"text\" \"html\" NIL NIL NIL \"7BIT\" 5 1 \"Q2hlY2s=\" "
       "(\"inline\" NIL) (\"de\" \"en\") \"http://x.test/a\"))\r\nt OK FETCH completed.\r\n"},
      {"", "Content-Type: multipart/mixed; boundary=b\r\nContent-Language: fr\r\n\r\n"
           "--b\r\n\r\nx\r\n--b--\r\n",
       "FETCH 1 BODYSTRUCTURE\r\n",
       "* 1 FETCH (BODYSTRUCTURE ((\"text\" \"plain\" (\"CHARSET\" \"US-ASCII\") NIL NIL "
       "\"7BIT\" 1 0 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL \"fr\" NIL))\r\n"
       "t OK FETCH completed.\r\n"},
      {"plain_no_type.eml", "", "FETCH 1 BODYSTRUCTURE\r\n",
       "* 1 FETCH (BODYSTRUCTURE (\"text\" \"plain\" (\"CHARSET\" \"US-ASCII\") NIL NIL "
       "\"7BIT\" 30 2 NIL NIL NIL NIL))\r\nt OK FETCH completed.\r\n"},
      {"forwarded_rfc822.eml", "", "FETCH 1 BODY\r\n",
       "* 1 FETCH (BODY ((\"text\" \"plain\" NIL NIL NIL \"7BIT\" 12 1)(\"message\" \"rfc822\" "
       "NIL NIL NIL \"7BIT\" 246 (NIL \"report\" ((NIL NIL \"other\" \"example.org\")) "
       "((NIL NIL \"other\" \"example.org\")) ((NIL NIL \"other\" \"example.org\")) NIL NIL "
       "NIL NIL NIL) ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7BIT\" 7 0)"
       "(\"text\" \"html\" (\"charset\" \"utf-8\") NIL NIL \"7BIT\" 14 0) \"alternative\") 13)"
       " \"mixed\"))\r\nt OK FETCH completed.\r\n"},
      {"forwarded_rfc822.eml", "", "FETCH 1 (BODY.PEEK[2.1.TEXT] BODY.PEEK[2.HEADER])\r\n",
       "* 1 FETCH (BODY[2.1.TEXT] {0}\r\n BODY[2.HEADER] {101}\r\nFrom: other@example.org\r\n"
       "Subject: report\r\nContent-Type: multipart/alternative; boundary=\"inner+b\"\r\n\r\n)"
       "\r\nt OK FETCH completed.\r\n"},
      {"forwarded_rfc822.eml", "", "FETCH 1 BODY.PEEK[2.2]\r\n",
       "* 1 FETCH (BODY[2.2] {14}\r\n<b>numbers</b>)\r\nt OK FETCH completed.\r\n"},
      {"forwarded_rfc822.eml", "", "FETCH 1 BODY.PEEK[2.MIME]\r\n",
       "* 1 FETCH (BODY[2.MIME] {61}\r\nContent-Type: message/rfc822\r\nContent-Disposition: "
       "inline\r\n\r\n)\r\nt OK FETCH completed.\r\n"},
      // The last part of a message that ends without its closing boundary
      // keeps its line end.
      {"no_final_boundary.eml", "", "FETCH 1 BODY.PEEK[2]\r\n",
       "* 1 FETCH (BODY[2] {12}\r\nAAAA\r\nBBBB\r\n)\r\nt OK FETCH completed.\r\n"},
      // An inner multipart cut off by the outer boundary: the line end
      // before that boundary is the boundary's.
      {"inner_unclosed.eml", "", "FETCH 1 BODY.PEEK[1.1]\r\n",
       "* 1 FETCH (BODY[1.1] {5}\r\nfirst)\r\nt OK FETCH completed.\r\n"},
      {"mixed_line_ends.eml", "", "FETCH 1 (BODY.PEEK[1] BODY.PEEK[2])\r\n",
       "* 1 FETCH (BODY[1] {7}\r\nlf body BODY[2] {9}\r\ncrlf body)\r\nt OK FETCH completed.\r\n"},
  };
  for (const FetchCase &c : kCases) {
    // A row that names a fixture has its message text ignored.
    std::string message = *c.fixture ? fixture(c.fixture) : std::string(c.message);
    // Each row gets a new session holding just this message, so every command can address it as 1
    // and no state passes from row to row.
    SelectedSession session({message}, c.command);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch. All rows share this
    // line, so the fixture and command are printed to tell which one failed.
    EXPECT_EQ(session.run(), c.expected) << c.fixture << " " << c.command;
  }
}

TEST(ImapFetch, SetsAndSyntax) {
  // The content hardly matters, since the valid rows ask only for UID and FLAGS. The expected
  // replies put the UIDs at 10, 11 and 12, apart from the sequence numbers 1 to 3, so mixing up
  // the two numberings changes the output.
  const std::vector<std::string> three = {"S: 1\r\n\r\n", "S: 2\r\n\r\n", "S: 3\r\n\r\n"};
  struct Case {
    const char *command;
    const char *expected;
  };
  // A reversed range such as 3:2 is the same set as 2:3 and is answered in ascending order. "*"
  // stands for the highest number in use, so 100:* becomes 12:100 and still finds message 3. A
  // sequence number beyond the mailbox draws an untagged NO, while UIDs that match nothing, as in
  // 1:9, are passed over silently; both commands still end in OK.
  const Case kCases[] = {
      {"FETCH 3:2 UID\r\n",
       "* 2 FETCH (UID 11)\r\n* 3 FETCH (UID 12)\r\nt OK FETCH completed.\r\n"},
      {"FETCH 5 UID\r\n",
       "* NO Invalid message sequence number: 5\r\nt OK FETCH completed.\r\n"},
      {"UID FETCH 11:* FLAGS\r\n",
       "* 2 FETCH (UID 11 FLAGS ())\r\n* 3 FETCH (UID 12 FLAGS ())\r\nt OK FETCH completed.\r\n"},
      {"UID FETCH 100:* UID\r\n", "* 3 FETCH (UID 12)\r\nt OK FETCH completed.\r\n"},
      {"UID FETCH 1:9 UID\r\n", "t OK FETCH completed.\r\n"},
  };
  for (const Case &c : kCases) {
    SelectedSession session(three, c.command);
    EXPECT_EQ(session.run(), c.expected) << c.command;
  }
  // One syntax error per row: sequence number zero, an unclosed item list, an unknown item, a bad
  // section after a part number, a partial without its length (compare <2.5> above), and a word
  // left over after a complete item.
  const char *const kBad[] = {"FETCH 0 UID\r\n", "FETCH 1 (UID\r\n", "FETCH 1 NOTHING\r\n",
                              "FETCH 1 BODY[3.X]\r\n", "FETCH 1 BODY[]<1>\r\n",
                              "FETCH 1 UID extra\r\n"};
  for (const char *command : kBad) {
    SelectedSession session(three, command);
    std::string out = session.run_failed();
    // The BAD line must be the entire output. Even "FETCH 1 UID extra", whose beginning is valid,
    // may send no FETCH line first, so arguments have to be read to the end before anything is
    // answered.
    EXPECT_EQ(out, "t BAD command unknown or arguments invalid\r\n") << command;
  }
}

}  // namespace
