// SASL base64: RFC 4648 vectors, buffer limits, the continuation prefix, and
// OpenSSL's encoder as an independent oracle.
#include "foundation/text/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

std::string encode(const std::string &data) {
  std::string out((data.size() + 2) / 3 * 4 + 1, 'X');
  size_t length = 0;
  EXPECT_EQ(base64_encode(data.data(), data.size(), out.data(), out.size(), &length), 0);
  EXPECT_EQ(out[length], '\0');
  return out.substr(0, length);
}

std::string openssl_encode(const std::string &data) {
  std::vector<unsigned char> out(data.size() * 2 + 8);
  int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char *>(data.data()),
                          int(data.size()));
  return std::string(reinterpret_cast<char *>(out.data()), size_t(n));
}

TEST(Base64, EncodesRfc4648Vectors) {
  const struct {
    const char *in, *out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},      {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto &c : cases) EXPECT_EQ(encode(c.in), c.out) << c.in;
}

TEST(Base64, EncodeRespectsOutputSize) {
  char out[5] = {'X', 'X', 'X', 'X', 'X'};
  size_t length = 0;
  // Exactly the length: no room for the NUL, none written.
  ASSERT_EQ(base64_encode("abc", 3, out, 4, &length), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::string(out, 5), "YWJjX");
  // Too small: the length is still reported, nothing is written.
  char small[3] = {'X', 'X', 'X'};
  length = 0;
  EXPECT_EQ(base64_encode("abc", 3, small, 3, &length), -2);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(std::string(small, 3), "XXX");
}

TEST(Base64, DecodesTableOfTexts) {
  const struct {
    std::string text;
    int result;
    std::string bytes;
  } cases[] = {
      {"+ YWJj", 0, "abc"},
      {"YWJj", 0, "abc"},
      {"YWI=", 0, "ab"},
      {"YQ==", 0, "a"},
      {"YW", 0, ""},            // shorter than a group: no bytes
      {"YWJjZA==xy", 0, "abcd"},  // a rest shorter than a group is ignored
      {"+ YWJjYW", 0, "abc"},     // groups are counted after the prefix
      {"", -1, ""},
      {"+ ", -1, ""},
      {"YW*j", -1, ""},
      {"YW\r\nYWJj", -1, ""},  // no line breaks in a SASL answer
      {"YQ=j", -1, ""},        // "=" third must be followed by "="
      {"=WJj", -1, ""},
      {"YQ==YWJj", -1, ""},  // padding only in the last group
      {"YWJj\x80WJj", -1, ""},
  };
  for (const auto &c : cases) {
    char out[32];
    size_t length = 99;
    int rc = base64_decode(c.text.data(), c.text.size(), out, sizeof out, &length);
    EXPECT_EQ(rc, c.result) << c.text;
    if (rc == 0) {
      EXPECT_EQ(std::string(out, length), c.bytes) << c.text;
      EXPECT_EQ(out[length], '\0');
    }
  }
}

TEST(Base64, DecodeRespectsOutputSize) {
  char out[4];
  size_t length = 0;
  EXPECT_EQ(base64_decode("YWJj", 4, out, 3, &length), -2);  // 3 bytes and the NUL
  EXPECT_EQ(base64_decode("YWJj", 4, out, 4, &length), 0);
  EXPECT_EQ(std::string(out), "abc");
  EXPECT_EQ(base64_decode("YWI=", 4, out, 3, &length), 0);  // padding shortens the need
  EXPECT_EQ(std::string(out), "ab");
}

TEST(Base64, AgreesWithOpenSslAndRoundTrips) {
  std::mt19937 random(1234);
  for (size_t n = 0; n < 200; ++n) {
    std::string data(n, '\0');
    for (char &c : data) c = char(random());
    std::string text = encode(data);
    ASSERT_EQ(text, openssl_encode(data)) << n;
    if (n == 0) continue;
    std::vector<char> out(n + 1);
    size_t length = 0;
    ASSERT_EQ(base64_decode(text.data(), text.size(), out.data(), out.size(), &length), 0);
    ASSERT_EQ(std::string(out.data(), length), data);
  }
}

}  // namespace
