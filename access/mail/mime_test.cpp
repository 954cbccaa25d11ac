/*
 * Parses small handwritten messages and compares the part tree with exact header and body text,
 * then writes trees back out and compares the bytes. Parsed puts a message into a temporary file,
 * opens it and flattens the tree into preorder, and expect_tree walks that list beside a list of
 * Want rows. Expected text is spelled out or cut from the message itself, so an offset that is off
 * by one byte shows as differing text. Part pointers point into the tree of their Parsed object
 * and must not outlive it.
 */
#include "access/mail/mime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/mail/mailfile.h"
#include "access/mail/mime_stream_private.h"
#include "access/mail/test_temp_dir.h"
#include "foundation/sys/err.h"

namespace {

// Drops every CR, not just those before an LF, which is enough here because the messages have CRs
// only in their line ends.
std::string lf_only(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out.push_back(c);
  return out;
}

// A reversed or negative range becomes readable text, such as "<bad 10,5>" for a body that ends
// before it starts. Cast to size_t, the same values would wrap to huge numbers and make substr
// throw or run on to the end of the string.
std::string slice(const std::string &s, int64_t a, int64_t b) {
  if (a < 0 || b < a) return "<bad " + std::to_string(a) + "," + std::to_string(b) + ">";
  return s.substr(static_cast<size_t>(a), static_cast<size_t>(b - a));
}

// A parent comes before its children and siblings keep their order, so the indexes used in the
// tests follow the order in which parts begin in the file.
void flatten(MimePart *part, std::vector<MimePart *> *out) {
  out->push_back(part);
  for (MimePart *c : part->children) flatten(c, out);
}

// A message parsed from a temporary file, kept for inspection.
struct Parsed {
  // Has to live as long as the object, because the write tests open path again and put their
  // output into the same directory.
  TestTempDir dir;
  std::string text;
  std::string path;
  MailFile mail;
  // The first entry is the address of mail.root, so a Parsed object has to stay where it was
  // built.
  std::vector<MimePart *> parts;  // preorder

  explicit Parsed(const std::string &message) : text(message) {
    path = dir.write("msg.eml", message);
    mailfile_init(&mail, MAILFILE_RAW);
    rc = mailfile_open(&mail, path.c_str(), 1, 1);
    // Runs after a failed open too, so parts holds at least the root. Tests that look at more than
    // that check rc first.
    flatten(&mail.root, &parts);
  }
  std::string header(const MimePart *p) const { return slice(text, p->begin, p->body_start); }
  std::string body(const MimePart *p) const { return slice(text, p->body_start, p->end); }
  int rc = -1;
};

// "-" keeps a part without a Content-Type apart from one whose type is present but incomplete,
// which would read "weird/".
std::string type_of(const MimePart *p) {
  return p->has_type ? p->type + "/" + p->subtype : std::string("-");
}

// Expected shape of one part in preorder: depth, type, header block and body.
struct Want {
  // The root counts as depth 1.
  int depth;
  std::string type;
  std::string header;
  std::string body;
};

// The sizes are compared before the loop, so that parts[i] stays in range. A failed ASSERT leaves
// only this function, and the calling test goes on.
void expect_tree(const Parsed &m, const std::vector<Want> &want) {
  ASSERT_EQ(m.rc, 0);
  ASSERT_EQ(m.parts.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) {
    const MimePart *p = m.parts[i];
    SCOPED_TRACE("part " + std::to_string(i));
    EXPECT_EQ(p->depth, want[i].depth);
    EXPECT_EQ(type_of(p), want[i].type);
    EXPECT_EQ(m.header(p), want[i].header);
    EXPECT_EQ(m.body(p), want[i].body);
    for (const MimePart *c : p->children) {
      EXPECT_EQ(c->parent, p);
      EXPECT_GE(c->begin, p->body_start);
      EXPECT_LE(c->end, p->end);
    }
  }
  // The root reaches to the end of the file even when text follows the closing boundary or that
  // boundary is missing.
  EXPECT_EQ(m.parts[0]->end, static_cast<int64_t>(m.text.size()));
  EXPECT_EQ(m.mail.part_count, static_cast<int>(want.size()));
}

// Two multiparts inside each other, one boundary quoted and one not, with a preamble, an epilogue
// and an encoded attachment. Tests cut this text with find, so the first "preamble", "--outer\r\n"
// and "AAEC\r\n" must remain the places they mean, and the epilogue must stay last.
const std::string kNested =
    "From: a@b\r\n"
    "Content-Type: multipart/mixed; boundary=\"outer\"\r\n"
    "\r\n"
    "preamble\r\n"
    "--outer\r\n"
    "Content-Type: multipart/alternative; boundary=inner\r\n"
    "\r\n"
    "--inner\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "plain\r\n"
    "--inner\r\n"
    "Content-Type: text/html\r\n"
    "\r\n"
    "<p>html</p>\r\n"
    "--inner--\r\n"
    "--outer\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Disposition: attachment; filename=\"a.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "\r\n"
    "AAEC\r\n"
    "--outer--\r\n"
    "epilogue\r\n";

// The tree is the same for both kinds of line end; only the expected text loses its CRs. A leaf's
// body keeps the line end before the next boundary ("plain\r\n"), a multipart's body includes its
// closing line, and the epilogue belongs to the root's body, not to the last child.
std::vector<Want> nested_want(bool crlf) {
  auto t = [crlf](const std::string &s) { return crlf ? s : lf_only(s); };
  return {
      {1, "multipart/mixed", t("From: a@b\r\nContent-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n"),
       t(kNested.substr(kNested.find("preamble")))},
      {2, "multipart/alternative",
       t("Content-Type: multipart/alternative; boundary=inner\r\n\r\n"),
       t("--inner\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nplain\r\n--inner\r\n"
         "Content-Type: text/html\r\n\r\n<p>html</p>\r\n--inner--\r\n")},
      {3, "text/plain", t("Content-Type: text/plain; charset=us-ascii\r\n\r\n"), t("plain\r\n")},
      {3, "text/html", t("Content-Type: text/html\r\n\r\n"), t("<p>html</p>\r\n")},
      {2, "application/octet-stream",
       t("Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
         "filename=\"a.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"),
       t("AAEC\r\n")},
  };
}

TEST(MimeParse, NestedMultipartWithCrlfAndLf) {
  for (bool crlf : {true, false}) {
    SCOPED_TRACE(crlf ? "CRLF" : "LF");
    Parsed m(crlf ? kNested : lf_only(kNested));
    expect_tree(m, nested_want(crlf));
    MimePart *root = m.parts[0];
    // The root's own text is its header block and preamble.
    EXPECT_EQ(slice(m.text, root->begin, root->text_end),
              crlf ? kNested.substr(0, kNested.find("--outer\r\n"))
                   : lf_only(kNested.substr(0, kNested.find("--outer\r\n"))));
    // Both lines are stored without their line end, so the values are the same for the CR LF and
    // the LF message.
    EXPECT_EQ(root->boundary_line, "--outer");
    EXPECT_EQ(root->closing_line, "--outer--");
    // A leaf has no preamble, so its own text stops where its body starts.
    EXPECT_EQ(m.parts[2]->text_end, m.parts[2]->body_start);
    // The plain and the HTML part count; the attachment does not.
    EXPECT_EQ(m.mail.text_part_count, 2);
    EXPECT_EQ(m.parts[2]->body_lines, 1);
    EXPECT_EQ(m.parts[4]->disposition, "attachment");
    // Asserted first because the next line dereferences the result. The two spellings show that
    // parameter names are matched without regard to case.
    ASSERT_NE(mime_find_disposition_param(m.parts[4], "FILENAME"), nullptr);
    EXPECT_EQ(mime_find_disposition_param(m.parts[4], "filename")->value, "a.bin");
    EXPECT_EQ(mime_find_param(m.parts[1], "boundary")->value, "inner");
    // The root names no charset itself; the text part two levels down does, in lower case. The
    // attachment names none.
    EXPECT_TRUE(mime_has_charset(root, "US-ASCII"));
    EXPECT_FALSE(mime_has_charset(m.parts[4], "us-ascii"));
  }
}

TEST(MimeParse, SinglePartsAndHeaders) {
  // No Content-Type: one part without type; a text part; text end = body start.
  Parsed plain("Subject: hi\r\nX-Junk-Line-Without-Colon\r\n\r\nHello\r\n\r\nagain\r\n");
  // The line without a colon remains in the header block's text but yields no header, which is why
  // one header is expected below.
  expect_tree(plain, {{1, "-", "Subject: hi\r\nX-Junk-Line-Without-Colon\r\n\r\n",
                       "Hello\r\n\r\nagain\r\n"}});
  MimePart *p = plain.parts[0];
  // A part without Content-Type counts as text.
  EXPECT_EQ(plain.mail.text_part_count, 1);
  EXPECT_EQ(p->text_end, p->body_start);
  EXPECT_EQ(p->header_start, 0);
  // The header end lies before the empty line and the body start after it. The two header lines
  // take 13 and 27 bytes, so find returns 38, the header end is 40 and the body starts at 42.
  EXPECT_EQ(p->header_end, static_cast<int64_t>(plain.text.find("\r\n\r\n") + 2));
  EXPECT_EQ(p->headers.size(), 1u);
  EXPECT_EQ(p->body_lines, 3);
  // Two header lines and three body lines make five; the empty line between them would make it
  // six.
  EXPECT_EQ(p->lines, 5);

  // Folded fields keep their continuation lines joined by CR LF.
  Parsed folded("Subject: one\r\n  two\r\n\tthree\r\nContent-Type: text/plain;\r\n charset=\"utf-8\"\r\n\r\nx");
  ASSERT_EQ(folded.rc, 0);
  const MimeHeader *subject = mime_find_header(folded.parts[0], "subject");
  ASSERT_NE(subject, nullptr);
  // Only the blank after the colon is removed. The white space that opens each continuation line
  // stays in the value, so code that needs one line has to unfold it.
  EXPECT_EQ(subject->value, "one\r\n  two\r\n\tthree");
  EXPECT_EQ(mime_find_param(folded.parts[0], "charset")->value, "utf-8");
  EXPECT_EQ(folded.body(folded.parts[0]), "x");

  // No header block at all, and a header block without its empty line.
  Parsed empty("\r\nbody\r\n");
  // The empty line alone is the header block, so the body starts at offset 2 and not at 0.
  expect_tree(empty, {{1, "-", "\r\n", "body\r\n"}});
  Parsed headonly("Subject: x\r\n");
  // With no empty line the header block runs to the end of the file, and the body is an empty
  // range at offset 12.
  expect_tree(headonly, {{1, "-", "Subject: x\r\n", ""}});
}

TEST(MimeParse, HeaderParameters) {
  struct Case {
    const char *value;
    std::string type, subtype;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // White space around names and values goes, while their case stays as written. An empty piece
  // between two semicolons gives no parameter, so "flag; ;name=" yields two, and both a bare name
  // and a name with nothing after "=" get an empty value. A type without a slash still counts as
  // present, with an empty subtype.
  const Case cases[] = {
      {"text/plain", "text", "plain", {}},
      {" Text/HTML ; Charset = \"UTF-8\" ", "Text", "HTML", {{"Charset", "UTF-8"}}},
      // A quoted ";" does not split; escapes inside quotes are removed.
      {"multipart/mixed; boundary=\"a;b\\\"c\"; x=1", "multipart", "mixed",
       {{"boundary", "a;b\"c"}, {"x", "1"}}},
      {"application/x; flag; ;name=", "application", "x", {{"flag", ""}, {"name", ""}}},
      {"weird", "weird", "", {}},
  };
  for (const Case &c : cases) {
    MimePart part;
    // The parameter parser works from the header list alone, so a bare part without any file
    // behind it is enough.
    part.headers.push_back({"Content-Type", c.value});
    mime_parse_content_type(&part);
    EXPECT_TRUE(part.has_type);
    EXPECT_EQ(part.type, c.type) << c.value;
    EXPECT_EQ(part.subtype, c.subtype) << c.value;
    ASSERT_EQ(part.params.size(), c.params.size()) << c.value;
    for (size_t i = 0; i < c.params.size(); i++) {
      EXPECT_EQ(part.params[i].name, c.params[i].first) << c.value;
      EXPECT_EQ(part.params[i].value, c.params[i].second) << c.value;
    }
  }
  MimePart part;
  // The field name is in lower case here, so the lookup has to ignore case.
  part.headers.push_back({"content-disposition", "inline; filename=\"x.txt\""});
  mime_parse_disposition(&part);
  EXPECT_EQ(part.disposition, "inline");
  EXPECT_EQ(mime_find_disposition_param(&part, "filename")->value, "x.txt");
}

TEST(MimeParse, BrokenAndOddBoundaries) {
  // Missing final boundary: the multipart ends at the end of the file.
  Parsed open_end(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\none\n--b\n\ntwo\n");
  expect_tree(open_end, {{1, "multipart/mixed", "Content-Type: multipart/mixed; boundary=b\n\n",
                          "--b\nContent-Type: text/plain\n\none\n--b\n\ntwo\n"},
                         {2, "text/plain", "Content-Type: text/plain\n\n", "one\n"},
                         // A part without headers: its empty line ends an empty block.
                         {2, "-", "\n", "two\n"}});

  // An inner multipart without its closing line ends at the outer boundary
  // and does not swallow the outer part's later children.
  Parsed inner_open(
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
      "--o\r\nContent-Type: multipart/related; boundary=i\r\n\r\n"
      "--i\r\n\r\nfirst\r\n"
      "--o\r\nContent-Type: text/plain\r\n\r\nsecond\r\n--o--\r\n");
  // The inner part knows only boundary "i", so the "--o" line has to be recognized through the
  // part around it. Both the inner multipart and its open child then end right before that line.
  expect_tree(inner_open,
              {{1, "multipart/mixed", "Content-Type: multipart/mixed; boundary=o\r\n\r\n",
                inner_open.text.substr(inner_open.text.find("--o\r\n"))},
               {2, "multipart/related", "Content-Type: multipart/related; boundary=i\r\n\r\n",
                "--i\r\n\r\nfirst\r\n"},
               {3, "-", "\r\n", "first\r\n"},
               {2, "text/plain", "Content-Type: text/plain\r\n\r\n", "second\r\n"}});

  // Boundaries with the characters RFC 2046 allows, quoted with a blank, a
  // boundary line with trailing white space, look-alike lines that are text,
  // and an empty part right before the next boundary.
  const std::string b = "----=_Part_0_1.2+3(x)?'/:= z";
  Parsed odd("Content-Type: multipart/mixed;\r\n boundary=\"" + b + "\"\r\n\r\n"
             "--" + b + "  \t\r\n\r\n--" + b + "x\r\n-- " + b + "\r\n"
             "--" + b + "\r\n"
             "--" + b + "\r\nContent-Type: text/plain\r\n\r\nlast\r\n"
             "--" + b + "--\r\n");
  // The first child keeps both look-alike lines: one has an extra "x" after the boundary, the
  // other a blank after the dashes. The two boundary lines that follow each other give a part of
  // zero bytes, whose begin, body start and end are the same offset and which lacks even an empty
  // line.
  expect_tree(odd, {{1, "multipart/mixed", "Content-Type: multipart/mixed;\r\n boundary=\"" + b + "\"\r\n\r\n",
                     odd.text.substr(odd.text.find("\r\n\r\n") + 4)},
                    {2, "-", "\r\n", "--" + b + "x\r\n-- " + b + "\r\n"},
                    {2, "-", "", ""},
                    {2, "text/plain", "Content-Type: text/plain\r\n\r\n", "last\r\n"}});

  // A boundary line inside a part without a boundary parameter is text.
  Parsed no_param("Content-Type: text/plain\r\n\r\n--b\r\n--b--\r\n");
  expect_tree(no_param, {{1, "text/plain", "Content-Type: text/plain\r\n\r\n", "--b\r\n--b--\r\n"}});
}

TEST(MimeParse, MessageRfc822NestedUnlessEncoded) {
  const std::string inner = "Subject: inner\r\nContent-Type: multipart/alternative; boundary=x\r\n\r\n"
                            "--x\r\nContent-Type: text/plain\r\n\r\nhi\r\n--x--\r\n";
  // cte is either empty or a whole header line with its line end, so the CR LF after it is the
  // empty line that ends the header block in each case.
  auto message = [&](const std::string &cte) {
    return "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
           "Content-Type: message/rfc822\r\n" + cte + "\r\n" + inner + "--o--\r\n";
  };
  for (const char *cte : {"", "Content-Transfer-Encoding: 7BIT\r\n", "Content-Transfer-Encoding: 8bit\r\n"}) {
    SCOPED_TRACE(cte);
    Parsed m(message(cte));
    // The embedded message is a part of its own, one level below its wrapper. Its header block
    // starts where the wrapper's body starts, and header and body together fill that body exactly.
    expect_tree(m, {{1, "multipart/mixed", "Content-Type: multipart/mixed; boundary=o\r\n\r\n",
                     m.text.substr(m.text.find("--o\r\n"))},
                    {2, "message/rfc822", "Content-Type: message/rfc822\r\n" + std::string(cte) + "\r\n",
                     inner},
                    {3, "multipart/alternative", inner.substr(0, inner.find("--x")),
                     inner.substr(inner.find("--x"))},
                    {4, "text/plain", "Content-Type: text/plain\r\n\r\n", "hi\r\n"}});
    EXPECT_EQ(m.parts[2]->nested, 1);
    EXPECT_EQ(mime_find_header(m.parts[2], "subject")->value, "inner");
    EXPECT_TRUE(mime_is_message_rfc822(m.parts[1]));
  }
  // The body is the same readable text as before, so only the encoding header keeps the parser
  // from descending into it. The part stays a leaf with its bytes untouched.
  Parsed encoded(message("Content-Transfer-Encoding: base64\r\n"));
  ASSERT_EQ(encoded.rc, 0);
  ASSERT_EQ(encoded.parts.size(), 2u);
  EXPECT_TRUE(encoded.parts[1]->children.empty());
  EXPECT_EQ(encoded.body(encoded.parts[1]), inner);
}

// Lines longer than any read buffer, and boundaries right after them, keep
// exact offsets: the parser must not split a long line into several.
TEST(MimeParse, LongLinesKeepOffsets) {
  // read_line accepts at most 1536 bytes per piece. With CR LF, a run of 1534 fills one piece
  // exactly, 1535 leaves the LF for the next piece and 1536 leaves both; 4000 needs three pieces.
  for (size_t len : {1022u, 1023u, 1024u, 1534u, 1535u, 1536u, 1537u, 4000u}) {
    std::string longline(len, 'a');
    // The first body line ends in "--b". At a length of 1536 the first piece holds just the run of
    // "a", and the rest, "--b\r\n", looks exactly like the boundary. A parser that took pieces for
    // lines would end the part there.
    std::string msg = "Content-Type: multipart/mixed; boundary=b\r\nX-Long: " + longline +
                      "\r\n\r\n--b\r\n\r\n" + longline + "--b\r\n" + longline + "\r\n--b--\r\n";
    Parsed m(msg);
    SCOPED_TRACE(len);
    expect_tree(m, {{1, "multipart/mixed", msg.substr(0, msg.find("\r\n\r\n") + 4),
                     msg.substr(msg.find("\r\n\r\n") + 4)},
                    {2, "-", "\r\n", longline + "--b\r\n" + longline + "\r\n"}});
    EXPECT_EQ(mime_find_header(m.parts[0], "x-long")->value, longline);
    // A line read in several pieces still counts once.
    EXPECT_EQ(m.parts[1]->body_lines, 2);
  }
}

// The same tree from a buffered read stream and from an unbuffered
// read-write one (which reads each line with one read and seeks back), and
// from a stream positioned past a prefix.
TEST(MimeParse, SameTreeFromEveryStreamKind) {
  Parsed ref(kNested);
  ASSERT_EQ(ref.rc, 0);
  // Puts the offsets and line counts of the whole tree into one string, so trees that live in
  // different memory can be compared, and a failure shows the numbers.
  auto shape = [](MimePart *root) {
    std::vector<MimePart *> parts;
    flatten(root, &parts);
    std::string out;
    for (MimePart *p : parts)
      out += std::to_string(p->begin) + "," + std::to_string(p->header_end) + "," +
             std::to_string(p->body_start) + "," + std::to_string(p->first_body_line) + "," +
             std::to_string(p->text_end) + "," + std::to_string(p->end) + "," +
             std::to_string(p->lines) + "," + std::to_string(p->body_lines) + ";";
    return out;
  };
  std::string want = shape(&ref.mail.root);
  for (bool buffered : {true, false}) {
    BufFile *s = buffered ? mime_stream::open_read(ref.path.c_str())
                          : mime_stream::open_rw(ref.path.c_str());
    ASSERT_NE(s, nullptr);
    // Given no part, mime_part_init makes the root itself, and mime_part_destroy has to release it
    // at the end of each round.
    MimePart *root = mime_part_init(nullptr);
    ASSERT_EQ(mime_parse(root, s, 1), 0);
    // The parser reads on through the epilogue and leaves the stream at the end of the file.
    EXPECT_EQ(mime_stream::tell(s), static_cast<int64_t>(kNested.size()));
    EXPECT_EQ(shape(root), want) << (buffered ? "buffered" : "unbuffered");
    mime_part_destroy(root);
    mime_stream::close(s);
  }
  // Behind a 7-byte prefix every offset moves by 7.
  TestTempDir dir;
  std::string path = dir.write("p", "PREFIX\n" + kNested);
  BufFile *s = mime_stream::open_read(path.c_str());
  ASSERT_EQ(mime_stream::seek(s, 7), 0);
  MimePart *root = mime_part_init(nullptr);
  ASSERT_EQ(mime_parse(root, s, 1), 0);
  // Parsing starts at the stream's current position, yet offsets count from the start of the file,
  // so the root begins at 7 and not at 0. Lengths, as compared next, do not change.
  EXPECT_EQ(root->begin, 7);
  EXPECT_EQ(root->children[1]->end - root->children[1]->begin,
            ref.mail.root.children[1]->end - ref.mail.root.children[1]->begin);
  EXPECT_EQ(root->end, static_cast<int64_t>(kNested.size()) + 7);
  mime_part_destroy(root);
  mime_stream::close(s);
}

TEST(MimeParse, DeepNestingStopsAtTheLimit) {
  std::string msg;
  // Each header block makes the rest of the file an embedded message, so this asks for 500 levels
  // below the root.
  for (int i = 0; i < 500; i++) msg += "Content-Type: message/rfc822\r\n\r\n";
  msg += "body\r\n";
  Parsed m(msg);
  ASSERT_EQ(m.rc, 0);
  // An upper bound with some room, not the exact limit. The parse still succeeds and the root
  // still covers the whole file, so what lies below the limit is kept as body text and not lost.
  EXPECT_LE(m.parts.size(), 70u);
  EXPECT_EQ(m.parts[0]->end, static_cast<int64_t>(msg.size()));
}

// Writing a part back: with every body kept the message comes out byte for
// byte (less its epilogue); without, named attachment bodies are left out.
TEST(MimeWrite, WithAndWithoutAttachmentBodies) {
  Parsed m(kNested);
  ASSERT_EQ(m.rc, 0);
  std::string epilogue = "epilogue\r\n";
  std::string whole = kNested.substr(0, kNested.size() - epilogue.size());
  struct Case {
    int keep;
    std::string want;
  };
  std::string stripped = whole;
  // Only the six bytes of the attachment's body go; its headers and the boundary lines around it
  // stay.
  stripped.erase(stripped.find("AAEC\r\n"), 6);
  for (const Case &c : {Case{1, whole}, Case{0, stripped}}) {
    BufFile *src = mime_stream::open_read(m.path.c_str());
    std::string out_path = m.dir.file("out");
    BufFile *dst = mime_stream::create(out_path.c_str());
    ASSERT_TRUE(src && dst);
    EXPECT_EQ(mime_write_part(&m.mail.root, src, dst, c.keep), 0);
    // Closed before the file is read back, because the output is buffered and might not have
    // reached the file yet.
    mime_stream::close(dst);
    mime_stream::close(src);
    EXPECT_EQ(test_read_file(out_path), c.want) << "keep " << c.keep;
  }
}

TEST(MimeWrite, DispositionDecidesWhatStays) {
  struct Case {
    std::string disposition;
    bool kept;
  };
  // With keep 0, a body stays when the disposition is attachment or inline, in either case of
  // letters, and no file name is given. A file name removes it, and form-data is removed even
  // without one.
  const Case cases[] = {
      {"attachment", true},
      {"INLINE", true},
      {"attachment; filename=x.pdf", false},
      {"inline; filename=\"y.png\"", false},
      {"form-data", false},
  };
  for (const Case &c : cases) {
    std::string head = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                       "Content-Disposition: " + c.disposition + "\r\n\r\n";
    std::string msg = head + "BODY\r\n--b--\r\n";
    Parsed m(msg);
    ASSERT_EQ(m.rc, 0);
    BufFile *src = mime_stream::open_read(m.path.c_str());
    std::string out_path = m.dir.file("out");
    BufFile *dst = mime_stream::create(out_path.c_str());
    EXPECT_EQ(mime_write_part(&m.mail.root, src, dst, 0), 0);
    mime_stream::close(dst);
    mime_stream::close(src);
    // Where the body is left out, the part's headers and the closing boundary are still written,
    // so the result remains a complete multipart.
    EXPECT_EQ(test_read_file(out_path), c.kept ? msg : head + "--b--\r\n") << c.disposition;
  }
}

// A write, read or argument failure is returned as its code, never as 0.
TEST(MimeWrite, FailuresReturnTheirCode) {
  Parsed m(kNested);
  ASSERT_EQ(m.rc, 0);
  std::string readonly_path = m.dir.write("readonly", "");
  struct Case {
    const char *what;
    std::string source, destination;  // "" for none
    int want;
  };
  // The read-only file is empty and serves two rows: as a destination it refuses writes, and as a
  // source it has none of the bytes that the tree's offsets point to.
  const Case cases[] = {
      {"destination open for reading only", m.path, readonly_path, ERR_FILE_WRITE},
      {"source shorter than the parsed tree", readonly_path, m.dir.file("out"), ERR_FILE_READ},
      {"no destination", m.path, "", ERR_FILE_WRITE},
  };
  for (const Case &c : cases) {
    BufFile *src = mime_stream::open_read(c.source.c_str());
    // The way the destination is opened follows from its path: none gives a null stream, the
    // read-only file is opened for reading so that writing to it fails, and anything else is
    // created.
    BufFile *dst = c.destination.empty() ? nullptr
                   : c.destination == readonly_path ? mime_stream::open_read(c.destination.c_str())
                                                    : mime_stream::create(c.destination.c_str());
    ASSERT_NE(src, nullptr) << c.what;
    EXPECT_EQ(mime_write_part(&m.mail.root, src, dst, 1), c.want) << c.what;
    // The code is both returned and left for err_get, so a caller may rely on either.
    EXPECT_EQ(err_get(), c.want) << c.what;
    if (dst) mime_stream::close(dst);
    mime_stream::close(src);
  }
}

}  // namespace
