// RFC 2047 header words: decoding in both encodings, across folded lines,
// with charset conversion, and the UTF-8 encoder's folding.
#include "foundation/text/mime_words.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/sys/sys_x.h"

namespace {

using Text = std::unique_ptr<char, void (*)(void *)>;

std::string decode(const char *value, char *charset = nullptr) {
  Text out(mime_decode_header_words(value, charset), Sys_x_Free);
  return out ? std::string(out.get()) : "<null>";
}

std::string encode(const char *text, int fold) {
  Text out(mime_encode_word_utf8(text, fold), Sys_x_Free);
  return out ? std::string(out.get()) : "<null>";
}

TEST(MimeHeaderWords, DecodesTableOfValues) {
  const struct {
    const char *value, *text;
  } cases[] = {
      {"=?ISO-8859-1?Q?caf=E9_au_lait?=", "caf\xC3\xA9 au lait"},
      {"=?UTF-8?B?YQ==?= =?UTF-8?B?Yg==?=", "ab"},
      {"x =?UTF-8?B?YQ==?= y", "x a y"},
      {"=?utf-8?q?a_b?=\t=?utf-8?b?Yw==?=", "a bc"},
      // Split across lines: unfolding joins the two words.
      {"=?UTF-8?Q?caf=C3=A9?=\r\n =?UTF-8?B?IGF1IGxhaXQ=?=", "caf\xC3\xA9 au lait"},
      {"Subject line =?UTF-8?B?w6k=?=\r\n\t=?UTF-8?Q?=C3=A8?= end",
       "Subject line \xC3\xA9\xC3\xA8 end"},
      // A Q text that starts with "=" right after the encoding's "?".
      {"=?UTF-8?Q?=C3=A9?=", "\xC3\xA9"},
      {"=?UTF-8?Q?x?=", "x"},
      // Words of an unknown encoding are left out; the text around stays.
      {"p =?UTF-8?X?abc?= q", "p  q"},
      // An unknown charset keeps the decoded bytes.
      {"=?X-NO-SUCH-SET?Q?ab=E9?=", "ab\xE9"},
      // A name over 30 characters counts as ISO-8859-1.
      {"=?ABCDEFGHIJKLMNOPQRSTUVWXYZABCDE?Q?=E9?=", "\xC3\xA9"},
      // Not words: copied as they are.
      {"=?broken", "=?broken"},
      {"a =?UTF-8?Q?unterminated", "a =?UTF-8?Q?unterminated"},
      {"plain text", "plain text"},
  };
  for (const auto &c : cases) EXPECT_EQ(decode(c.value), c.text) << c.value;
  EXPECT_EQ(decode(nullptr), "<null>");
  EXPECT_EQ(decode(""), "<null>");
}

TEST(MimeHeaderWords, ReportsTheLastCharset) {
  char charset[32] = "untouched";
  EXPECT_EQ(decode("plain", charset), "plain");
  EXPECT_STREQ(charset, "untouched");
  decode("=?ISO-8859-1?Q?a?= =?windows-1252?Q?b?=", charset);
  EXPECT_STREQ(charset, "windows-1252");
}

TEST(MimeEncodeWord, EncodesFoldsAndLeavesEncodedTextAlone) {
  EXPECT_EQ(encode("abc", 0), "=?UTF-8?B?YWJj?=");
  EXPECT_EQ(encode("already =?UTF-8?B?YQ==?=", 0), "already =?UTF-8?B?YQ==?=");
  EXPECT_EQ(encode(nullptr, 0), "<null>");
  EXPECT_EQ(encode("", 1), "<null>");

  std::string text(60, 'z');  // 80 base64 characters: one break
  std::string plain = encode(text.c_str(), 0), folded = encode(text.c_str(), 1);
  EXPECT_NE(plain.find("\r\n"), std::string::npos);
  EXPECT_EQ(plain.find("\r\n\t"), std::string::npos);
  EXPECT_EQ(folded.find("\r\n\t"), 10u + 76u);
  // The folded value reads back as the text.
  EXPECT_EQ(decode(folded.c_str()), text);
  std::string utf8 = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, " + std::string(90, 'x');
  EXPECT_EQ(decode(encode(utf8.c_str(), 1).c_str()), utf8);
}

}  // namespace
