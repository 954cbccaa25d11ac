/*
 * Checks footer insertion and attachment removal by writing small messages to a temporary
 * directory, running the copy functions on them and comparing the resulting bytes. The footer
 * tests share one helper that opens, copies and reads back; the attachment test drives the object
 * itself, because it makes two copies from one parsed tree. Expected texts are spelled out to the
 * last line break, since the separators before and after a footer are part of what is checked. A
 * nested multipart message serves both the footer and the attachment tests.
 */
#include "access/mail/mailfile_rewrite.h"

#include <gtest/gtest.h>

#include <string>

#include "access/mail/mailfile.h"
#include "access/mail/test_temp_dir.h"
#include "foundation/charset/charset.h"
#include "foundation/sys/sys_x.h"
#include "foundation/sys/sys_x_file.h"
#include "foundation/text/mime_codec.h"

namespace {

std::string b64(const std::string &s) {
  // The buffer gets the size the codec asks for, then shrinks to the count actually written, so no
  // padding zeros reach the comparison.
  std::string out(mime_base64_encoded_size(s.size()), '\0');
  out.resize(mime_base64_encode(s.data(), s.size(), out.data()));
  return out;
}

std::string unb64(const std::string &s) {
  std::string out(mime_base64_decoded_size(s.size()), '\0');
  out.resize(mime_base64_decode(s.data(), s.size(), out.data()));
  return out;
}

// The message written to a file, copied with the footers, read back.
std::string with_footers(const std::string &message, const char *plain, const char *html,
                         MailFileKind kind = MAILFILE_RAW) {
  TestTempDir dir;
  std::string in = dir.write("in", message), out = dir.file("out");
  MailFile mail;
  mailfile_init(&mail, kind);
  // EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
  // function that returns a string.
  EXPECT_EQ(mailfile_open(&mail, in.c_str(), 1, 1), 0);
  EXPECT_EQ(mailfile_copy_with_footer(&mail, out.c_str(), plain, html), 0);
  mailfile_destroy(&mail);
  return test_read_file(out);
}

// Ends after a header line without the blank line, so each message can add its own Content-Type
// before closing the header block.
const std::string kHead = "From: a@b.test\r\nSubject: s\r\nMIME-Version: 1.0\r\n";

TEST(MailFooter, TextPartsGetTheFooterInsideTheirEncoding) {
  struct Case {
    const char *name;
    std::string message, expected;
  };
  // Each row compares the whole output file. In the first, "Hello\r\n" stays as it is and is
  // followed by "\r\n\r\n", the footer and a final "\r\n". In the quoted-printable row the
  // existing "=E9" is kept and the footer's space becomes "=20".
  const Case cases[] = {
      {"no transfer encoding: after the unchanged text",
       kHead + "Content-Type: text/plain\r\n\r\nHello\r\n",
       kHead + "Content-Type: text/plain\r\n\r\nHello\r\n\r\n\r\n-- footer\r\n"},
      {"quoted-printable: inside, encoded again",
       kHead + "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
               "caf=E9\r\n",
       kHead + "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
               "caf=E9\r\n\r\n\r\n--=20footer\r\n"},
      {"unknown encoding: unchanged",
       kHead + "Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uue\r\n\r\nbody\r\n",
       kHead + "Content-Type: text/plain\r\nContent-Transfer-Encoding: x-uue\r\n\r\nbody\r\n"},
      {"8bit: appended to the body",
       kHead + "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\nplain\r\n",
       kHead + "Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n\r\nplain\r\n"
               "\r\n\r\n-- footer\r\n"},
  };
  // Both footers are passed although every part is text/plain, so exact equality also proves that
  // the HTML one is not added to plain text.
  for (const Case &c : cases) EXPECT_EQ(with_footers(c.message, "-- footer", "<i>f</i>"), c.expected) << c.name;
}

TEST(MailFooter, Base64PartGetsTheFooterInItsCharset) {
  std::string body = "Hello";
  std::string message = kHead +
                        "Content-Type: text/plain; charset=gb2312\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n" + b64(body) + "\r\n";
  std::string out = with_footers(message, "页脚", nullptr);
  // The first empty line ends the headers; adding 4 skips its two CRLF pairs, leaving only the
  // base64 body to decode.
  size_t start = out.find("\r\n\r\n") + 4;  // after the header block
  std::string decoded = unb64(out.substr(start));
  char *gb = charset_convert_by_name("页脚", "utf-8", "gb2312");
  ASSERT_NE(gb, nullptr);
  // The expected body is 13 bytes: 5 for "Hello", 4 for the line breaks and 2 for each of the two
  // characters in GB2312. Left in UTF-8, the footer alone would take 6 bytes and the comparison
  // would fail.
  EXPECT_EQ(decoded, body + "\r\n\r\n" + gb);
  Sys_x_Free(gb);
}

TEST(MailFooter, HtmlFooterGoesBeforeEveryBodyEnd) {
  // Two body ends in different letter case: both must be found, and each must keep its own
  // spelling in the output.
  std::string html = "<html><body>one</BODY><body>two</body></html>";
  std::string message = kHead +
                        "Content-Type: text/html; charset=utf-8\r\n"
                        "Content-Transfer-Encoding: 7bit\r\n\r\n" + html + "\r\n";
  std::string out = with_footers(message, "plain", "F");
  EXPECT_NE(out.find("one\r\n<br/>F</BODY><body>two\r\n<br/>F</body></html>"), std::string::npos)
      << out;
  // With no body end tag the footer goes after the existing text, including its line break, which
  // is why two CRLF pairs stand before "<br/>F".
  std::string bare = kHead + "Content-Type: text/html\r\nContent-Transfer-Encoding: 7bit\r\n\r\n<p>x</p>\r\n";
  EXPECT_NE(with_footers(bare, nullptr, "F").find("<p>x</p>\r\n\r\n<br/>F\r\n"), std::string::npos);
}

// The control bytes and the line starting with two dots would expose any text conversion or dot
// removal. The space after \x02 matters: a "b" directly behind it would be read as another hex
// digit of the escape.
const std::string kPdf = "%PDF-1.4 binary \x01\x02 bytes\r\n..not a dot line\r\n";

// The outer XX level holds an inner YY pair of plain and HTML text, a PDF attachment and a text
// part with a file name. That gives two parts that take a footer and two that must not, one of the
// latter being text.
std::string mixed_message(const std::string &envelope = "") {
  return envelope + kHead +
         "Content-Type: multipart/mixed; boundary=\"XX\"\r\n\r\npreamble\r\n"
         "--XX\r\nContent-Type: multipart/alternative; boundary=\"YY\"\r\n\r\n"
         "--YY\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: 7bit\r\n\r\ntext\r\n"
         "--YY\r\nContent-Type: text/html\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
         "<body>h</body>\r\n--YY--\r\n"
         "--XX\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
         "filename=\"a.pdf\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + kPdf +
         "--XX\r\nContent-Type: text/plain\r\nContent-Disposition: inline; filename=\"n.txt\"\r\n"
         "\r\nnamed text\r\n--XX--\r\n";
}

TEST(MailFooter, MultipartKeepsAttachmentsByteForByteAndTheEnvelope) {
  // The spool reader takes lines up to and including the marker, so message_start equals
  // envelope.size() and the copy must begin with exactly these bytes.
  std::string envelope =
      "d.test;127.0.0.1;d.test;127.0.0.1;date;smtp\r\nd.test\r\nL1\r\nMAIL FROM:<a@b.test>\r\n"
      "RCPT TO:<c@d.test>\r\n<<MAIL-DATA>>\r\n";
  std::string out = with_footers(mixed_message(envelope), "PF", "HF", MAILFILE_SPOOL);
  EXPECT_EQ(out.compare(0, envelope.size(), envelope), 0) << "the envelope stays in front";
  EXPECT_NE(out.find("\r\n\r\ntext\r\n\r\n\r\nPF\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("<body>h\r\n<br/>HF</body>"), std::string::npos) << out;
  // The search string runs from the attachment's headers through the following boundary, so a byte
  // added at either end of the body would also fail.
  EXPECT_NE(out.find("filename=\"a.pdf\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + kPdf +
                     "--XX\r\n"),
            std::string::npos)
      << "attachment unchanged";
  EXPECT_NE(out.find("\r\n\r\nnamed text\r\n--XX--"), std::string::npos)
      << "a text part with a disposition gets no footer";
  EXPECT_EQ(out.find("named text\r\n\r\n\r\nPF"), std::string::npos);
  // Without footers the message comes out unchanged.
  EXPECT_EQ(with_footers(mixed_message(envelope), nullptr, nullptr, MAILFILE_SPOOL),
            mixed_message(envelope));
}

TEST(MailFooter, CopyWithoutAttachmentsDropsOnlyNamedBodies) {
  TestTempDir dir;
  std::string in = dir.write("in", mixed_message()), out = dir.file("out");
  MailFile mail;
  mailfile_init(&mail, MAILFILE_RAW);
  ASSERT_EQ(mailfile_open(&mail, in.c_str(), 1, 1), 0);
  ASSERT_EQ(mailfile_copy_no_attachments(&mail, out.c_str(), 0), 0);
  std::string copy = test_read_file(out);
  EXPECT_EQ(copy.find("%PDF"), std::string::npos);
  EXPECT_EQ(copy.find("named text"), std::string::npos);
  EXPECT_NE(copy.find("filename=\"a.pdf\"\r\nContent-Transfer-Encoding: 8bit\r\n"), std::string::npos)
      << "the attachment's header block stays";
  EXPECT_NE(copy.find("\r\n\r\ntext\r\n"), std::string::npos);
  // The second copy reuses the tree already parsed and overwrites the same file. With keep set the
  // result must equal the input, including the text before the first boundary.
  ASSERT_EQ(mailfile_copy_no_attachments(&mail, out.c_str(), 1), 0);
  EXPECT_EQ(test_read_file(out), mixed_message());
  mailfile_destroy(&mail);

  // The failure reports' form: the message that begins at an offset.
  std::string prefix = "envelope line\r\n<<MAIL-DATA>>\r\n";
  // The prefix length is the offset of the message's first byte, so the result must match the copy
  // made from the bare message.
  std::string spooled = dir.write("spooled", prefix + mixed_message());
  BufFile *to = Sys_x_OpenWrite(dir.file("quoted").c_str(), 0, 1);
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(mailfile_write_without_attachments(spooled.c_str(), int64_t(prefix.size()), to), 0);
  // The function does not flush the stream it is given, so the caller closes it before the file is
  // read back.
  Sys_x_Close(to);
  EXPECT_EQ(test_read_file(dir.file("quoted")), copy);
  // A null output is acceptable here because the missing source makes the function return before
  // it uses out.
  EXPECT_NE(mailfile_write_without_attachments(dir.file("missing").c_str(), 0, nullptr), 0);
}

}  // namespace
