#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "access/mail/html_text.h"
#include "access/mail/mailfile.h"
#include "access/mail/mime.h"
#include "access/mail/mime_stream_private.h"
#include "access/mail/test_temp_dir.h"
#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"

namespace {

const std::string kMixed =
    "Subject: t\r\n"
    "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
    "--b\r\n"
    "Content-Type: text/plain; charset=gb2312\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\n"
    "1tDO\r\nxA==\r\n"
    "--b\r\n"
    "Content-Type: text/html; charset=iso-8859-1\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n\r\n"
    "<p>caf=E9 =\r\nau&nbsp;lait</p>\r\n"
    "--b\r\n"
    "Content-Type: application/pdf\r\n"
    "Content-Disposition: attachment; filename=\"=?gb2312?B?1tDOxC50eHQ=?=\"\r\n\r\n"
    "pdfneedle\r\n"
    "--b\r\n"
    "Content-Type: multipart/alternative; boundary=a\r\n\r\n"
    "--a\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\n"
    "a needle here\r\n"
    "--a--\r\n"
    "--b--\r\n";

struct Opened {
  TestTempDir dir;
  std::string path;
  MailFile mail;
  BufFile *stream = nullptr;
  explicit Opened(const std::string &text) {
    path = dir.write("m.eml", text);
    mailfile_init(&mail, MAILFILE_RAW);
    rc = mailfile_open(&mail, path.c_str(), 1, 1);
    stream = mime_stream::open_read(path.c_str());
  }
  ~Opened() { mime_stream::close(stream); }
  MimePart *part(std::initializer_list<int> indexes) {
    MimePart *p = &mail.root;
    for (int i : indexes) p = p->children.at(static_cast<size_t>(i));
    return p;
  }
  int rc;
};

TEST(MimeText, DecodesTransferEncodingCharsetAndHtml) {
  Opened m(kMixed);
  ASSERT_EQ(m.rc, 0);
  struct Case {
    MimePart *part;
    int html_source;
    std::string want;
  };
  const Case cases[] = {
      // Base64 GB2312 is read as GBK and converted to UTF-8.
      {m.part({0}), 0, "\xE4\xB8\xAD\xE6\x96\x87"},
      // Quoted-printable Latin-1 HTML with a soft break, as plain text.
      {m.part({1}), 0, "caf\xC3\xA9 au lait"},
      // The same part as its HTML source.
      {m.part({1}), 1, "<p>caf\xC3\xA9 au&nbsp;lait</p>\r\n"},
      {m.part({3, 0}), 0, "a needle here\r\n"},
  };
  for (const Case &c : cases) {
    const std::string *text = mime_part_text(c.part, m.stream, c.html_source);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, c.want);
  }
  EXPECT_STREQ(m.part({0})->charset, "gb2312");
  // Cached: a second look needs no stream.
  EXPECT_NE(mime_part_text(m.part({0}), nullptr, 0), nullptr);
  EXPECT_EQ(mime_part_text(m.part({3}), nullptr, 0), nullptr) << "never read";
}

TEST(MimeText, LfFileQuotedPrintableSoftBreaks) {
  Opened m("Content-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: Quoted-Printable\n\n"
           "long =\nline =3D x\n");
  ASSERT_EQ(m.rc, 0);
  const std::string *text = mime_part_text(&m.mail.root, m.stream, 0);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, "long line = x\n");
}

struct Search {
  std::string needle;
  std::vector<std::string> seen;
};

bool contains(void *context, const std::string &text) {
  auto *s = static_cast<Search *>(context);
  s->seen.push_back(text);
  return text.find(s->needle) != std::string::npos;
}

void collect(void *context, const std::string &text, bool html) {
  static_cast<std::vector<std::string> *>(context)->push_back((html ? "H:" : "T:") + text);
}

TEST(MimeText, SearchVisitsTextPartsOnly) {
  Opened m(kMixed);
  ASSERT_EQ(m.rc, 0);
  struct Case {
    std::string needle;
    int html_source;
    int want;
    int visited;
  };
  const Case cases[] = {
      {"needle", 0, 1, 3},     // found in the nested alternative part
      {"pdfneedle", 0, 0, 3},  // only in the attachment: never searched
      {"<p>", 0, 0, 3},        // the plain text of HTML has no tags
      {"<p>", 1, 1, 2},        // its source has
      {"\xE4\xB8\xAD", 0, 1, 1},
  };
  for (const Case &c : cases) {
    Search s{c.needle, {}};
    int counter = 0;
    EXPECT_EQ(mime_extract_text(&m.mail.root, m.stream, c.html_source, contains, &s, nullptr,
                                nullptr, &counter),
              c.want)
        << c.needle;
    EXPECT_EQ(counter, c.visited) << c.needle;
  }
  std::vector<std::string> texts;
  EXPECT_EQ(mime_extract_text(&m.mail.root, m.stream, 1, nullptr, nullptr, collect, &texts, nullptr), 0);
  EXPECT_EQ(texts, (std::vector<std::string>{"T:\xE4\xB8\xAD\xE6\x96\x87",
                                             "H:<p>caf\xC3\xA9 au&nbsp;lait</p>\r\n",
                                             "T:a needle here\r\n"}));
}

TEST(MimeText, TextFileHoldsEveryTextPart) {
  Opened m(kMixed);
  ASSERT_EQ(m.rc, 0);
  std::string out_path = m.dir.file("text.out");
  BufFile *out = mime_stream::create(out_path.c_str());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(mime_extract_text_file(&m.mail.root, out, m.stream), 0);
  mime_stream::close(out);
  EXPECT_EQ(test_read_file(out_path),
            "\xE4\xB8\xAD\xE6\x96\x87" "caf\xC3\xA9 au lait" "a needle here\r\n");
}

// A text file that cannot be written is a failure with its code.
TEST(MimeText, TextFileWriteFailuresReturnTheirCode) {
  Opened m(kMixed);
  ASSERT_EQ(m.rc, 0);
  BufFile *readonly = mime_stream::open_read(m.path.c_str());
  ASSERT_NE(readonly, nullptr);
  EXPECT_EQ(mime_extract_text_file(&m.mail.root, readonly, m.stream), ERR_FILE_WRITE);
  mime_stream::close(readonly);
  EXPECT_EQ(mime_extract_text_file(&m.mail.root, nullptr, m.stream), ERR_FILE_WRITE);
}

struct NameSeen {
  std::string name, charset;
};

bool record_name(void *context, const std::string &name, const std::string &charset) {
  auto *seen = static_cast<NameSeen *>(context);
  seen->name = name;
  seen->charset = charset;
  return name.find(".txt") != std::string::npos;
}

TEST(MimeText, AttachmentNamesDecodedOrRaw) {
  Opened m(kMixed);
  ASSERT_EQ(m.rc, 0);
  NameSeen seen;
  EXPECT_TRUE(mime_attachment_name_matches(&m.mail.root, record_name, &seen, 0));
  EXPECT_EQ(seen.name, "\xE4\xB8\xAD\xE6\x96\x87.txt");
  EXPECT_EQ(seen.charset, "gbk");
  EXPECT_FALSE(mime_attachment_name_matches(&m.mail.root, record_name, &seen, 1));
  EXPECT_EQ(seen.name, "=?gb2312?B?1tDOxC50eHQ=?=");
}

TEST(HtmlText, TagsEntitiesAndBlocks) {
  struct Case {
    std::string html, text;
  };
  const Case cases[] = {
      {"<p>Hello&nbsp;<b>World</b> &amp; &#233;&#xE9;</p><br>Line",
       "Hello World & \xC3\xA9\xC3\xA9\n\nLine"},
      {"<STYLE>p{color:red}</style><script type=x>if (a<b) x();</SCRIPT>Text", "Text"},
      {"<div>a</div><div>b</div>", "a\nb"},
      {"a <!-- hidden <b> --> b", "a b"},
      {"x < y &unknown; &#0; &#x110000;", "x < y &unknown; \xEF\xBF\xBD \xEF\xBF\xBD"},
      {"<a href=\"x>y\" title='>'>link</a>", "link"},
      {"<pre>a\n  b</pre>", "a\n  b"},
      {"line1\r\n\r\n   line2", "line1 line2"},
      {"<table><tr><td>1</td><td>2</td></tr><tr><td>3</td></tr></table>", "1 2\n3"},
      {"<unterminated", ""},
  };
  for (const Case &c : cases) EXPECT_EQ(html_text_convert(c.html, false), c.text) << c.html;
  EXPECT_EQ(html_text_convert("a<!--one-->b<!-- two -->", true), "one\n two \n");
  EXPECT_EQ(html_to_text("", 0), nullptr);
  EXPECT_EQ(html_to_text(nullptr, 0), nullptr);
  char *text = html_to_text("<i>x</i>", 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "x");
  Sys_x_Free(text);
}

}  // namespace
