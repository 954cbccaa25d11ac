// MIME base64 and quoted-printable: line breaks at 76 columns, buffer sizes
// for the worst case, lenient decoding, and round trips.
#include "foundation/text/mime_codec.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

// The buffer has just the size that mime_base64_encoded_size promises and is then cut to the
// returned length, so each use also exercises the size formula.
std::string b64(const std::string &data) {
  std::string out(mime_base64_encoded_size(data.size()), '\0');
  out.resize(mime_base64_encode(data.data(), data.size(), out.data()));
  return out;
}

std::string unb64(const std::string &text) {
  std::string out(mime_base64_decoded_size(text.size()), '\0');
  out.resize(mime_base64_decode(text.data(), text.size(), out.data()));
  return out;
}

// The length must be strictly below the buffer size because the NUL needs a place too. It is
// checked here, before the resize removes it, so every test that calls this helper covers the
// bound.
std::string qp(const std::string &data) {
  std::string out(mime_qp_encoded_size(data.size()), '\0');
  size_t n = mime_qp_encode(data.data(), data.size(), out.data());
  EXPECT_LT(n, out.size());
  EXPECT_EQ(out[n], '\0');
  out.resize(n);
  return out;
}

// The text's own length is enough room, since decoding copies a character or shrinks a sequence
// but never expands one.
std::string unqp(const std::string &text) {
  std::string out(text.size(), '\0');
  out.resize(mime_qp_decode(text.data(), text.size(), out.data()));
  return out;
}

std::string random_bytes(std::mt19937 &random, size_t n) {
  std::string data(n, '\0');
  for (char &c : data) c = char(random());
  return data;
}

TEST(MimeBase64, BreaksLinesAfter76Characters) {
  std::string line(76, 'x');
  // 57 bytes fill one line exactly: the CRLF still follows.
  std::string one = b64(std::string(57, '\0'));
  // 57 bytes make 19 groups of four characters, which is 76.
  EXPECT_EQ(one, std::string(76, 'A') + "\r\n");
  EXPECT_EQ(one.size(), mime_base64_encoded_size(57));
  // One byte more: a padded group on the next line.
  EXPECT_EQ(b64(std::string(58, '\0')), std::string(76, 'A') + "\r\nAA==");
  // 115 is 57 + 57 + 1: two full lines, then one byte in a padded group.
  std::string two = b64(std::string(115, '\xff'));
  EXPECT_EQ(two, std::string(76, '/') + "\r\n" + std::string(76, '/') + "\r\n/w==");
  EXPECT_EQ(b64(""), "");
  // The null output pointer is fine here because the encoder returns before writing anything.
  EXPECT_EQ(mime_base64_encode(nullptr, 3, nullptr), 0u);
}

TEST(MimeBase64, MatchesOpenSslWithoutLineBreaksAndRoundTrips) {
  std::mt19937 random(7);
  // The step grows with n: each length up to 10 is tried, then they thin out, which keeps the run
  // short.
  for (size_t n = 0; n < 400; n += 1 + n / 10) {
    std::string data = random_bytes(random, n);
    std::string text = b64(data);
    ASSERT_LE(text.size(), mime_base64_encoded_size(n));
    std::string joined;
    for (char c : text)
      if (c != '\r' && c != '\n') joined += c;
    // EVP_EncodeBlock writes four characters per started group of three bytes and a NUL, with no
    // line breaks. That is why the CRLFs are stripped above, and n * 2 + 8 leaves room for small n
    // as well.
    std::vector<unsigned char> ref(n * 2 + 8);
    int m = EVP_EncodeBlock(ref.data(), reinterpret_cast<const unsigned char *>(data.data()),
                            int(n));
    ASSERT_EQ(joined, std::string(reinterpret_cast<char *>(ref.data()), size_t(m))) << n;
    ASSERT_EQ(unb64(text), data) << n;
  }
}

TEST(MimeBase64, DecodeSkipsBytesOutsideTheAlphabet) {
  // In the case with C3 A9, the two high bytes vanish between complete groups, and "ZA" is left as
  // two values for the last byte.
  const struct {
    std::string text, bytes;
  } cases[] = {
      {"YW\r\nJj", "abc"},
      {"Y W\tJ j", "abc"},
      {"YWJj\xC3\xA9ZA==", "abcd"},
      {"YWI", "ab"},   // three leftover values give two bytes
      {"YQ", "a"},     // two give one
      {"Y", ""},       // one gives none
      {"=====", ""},
  };
  for (const auto &c : cases) EXPECT_EQ(unb64(c.text), c.bytes) << c.text;
}

TEST(MimeQp, EncodesAndDecodesTableOfCases) {
  // Each row is used in both directions, so a text must be exactly what the encoder writes. The
  // row with a zero byte gives its length, as the literal would otherwise end at once.
  const struct {
    std::string data, text;
  } cases[] = {
      {"a b=", "a=20b=3D"},
      {"tab\there", "tab=09here"},
      {"line\r\nnext", "line\r\nnext"},
      {"\xE9t\xE9", "=E9t=E9"},
      {std::string("\0\x7f\x80", 3), "=00\x7f=80"},
      {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(qp(c.data), c.text);
    EXPECT_EQ(unqp(c.text), c.data);
  }
}

TEST(MimeQp, SoftBreaksAfter76Characters) {
  std::string a76(76, 'a');
  EXPECT_EQ(qp(std::string(100, 'a')), a76 + "=\r\n" + std::string(24, 'a'));
  // The test also runs after the last byte.
  EXPECT_EQ(qp(a76), a76 + "=\r\n");
  EXPECT_EQ(qp(std::string(75, 'a')), std::string(75, 'a'));
  // An escape may carry a line past 76; the break comes before the next byte.
  EXPECT_EQ(qp(std::string(75, 'a') + "\xff" + "b"), std::string(75, 'a') + "=FF=\r\nb");
  // Passed-through line breaks count and do not reset the count.
  std::string lines = std::string(40, 'a') + "\r\n" + std::string(40, 'b');
  // 40 letters, CR, LF and 34 more letters make 76 characters, so the soft break comes there and 6
  // letters remain.
  EXPECT_EQ(qp(lines), std::string(40, 'a') + "\r\n" + std::string(34, 'b') + "=\r\n" +
                           std::string(6, 'b'));
}

TEST(MimeQp, WorstCaseFitsTheSizeAndRoundTrips) {
  std::mt19937 random(99);
  for (size_t n = 0; n < 600; n += 1 + n / 8) {
    // Zero bytes are all written as "=00", the longest output for a given n, so this is the
    // tightest test of mime_qp_encoded_size through the check in qp.
    ASSERT_EQ(unqp(qp(std::string(n, '\0'))), std::string(n, '\0')) << n;
    std::string data = random_bytes(random, n);
    ASSERT_EQ(unqp(qp(data)), data) << n;
  }
}

TEST(MimeQp, DecodesSoftBreaksAndOddEscapes) {
  // "ab=\r" ends inside a soft break: the decoder's index steps past the end and the loop stops.
  // The rows "a=", "=4" and "=3" are too short for an escape and come back unchanged.
  const struct {
    std::string text, bytes;
  } cases[] = {
      {"ab=\r\ncd", "abcd"},
      {"ab=\r", "ab"},
      {"=e9=E9", "\xE9\xE9"},  // lower-case digits read as hex
      {"=ZZ", "=ZZ"},
      {"a=", "a="},
      {"=4", "=4"},
      {"=3", "=3"},
      {"==41", "=A"},
  };
  for (const auto &c : cases) EXPECT_EQ(unqp(c.text), c.bytes) << c.text;
}

TEST(HexDigit, CharsAndValues) {
  const std::string digits = "0123456789ABCDEF";
  // Going both ways over all 16 digits ties the two functions together; the lower-case form, which
  // hex_digit_char never produces, needs its own check below.
  for (int v = 0; v < 16; ++v) {
    EXPECT_EQ(hex_digit_char(v), digits[v]);
    EXPECT_EQ(hex_digit_value(digits[v]), v);
  }
  EXPECT_EQ(hex_digit_value('f'), 15);
  EXPECT_EQ(hex_digit_value('G'), -1);
  EXPECT_EQ(hex_digit_value('='), -1);
}

}  // namespace
