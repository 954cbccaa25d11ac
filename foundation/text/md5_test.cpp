// MD5, HMAC-MD5 and APOP against the RFC vectors, with OpenSSL as an
// independent oracle over many lengths and update splits.
#include "foundation/text/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>
#include <string>

#include "foundation/sys/err.h"

namespace {

// Runs the one-call path of md5_hex; building the returned string relies on the NUL that it
// writes.
std::string hex(const std::string &data) {
  char out[MD5_HEX_SIZE];
  md5_hex(data.data(), data.size(), out);
  return out;
}

std::string to_hex(const unsigned char *digest, unsigned n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += kHex[digest[i] >> 4];
    s += kHex[digest[i] & 15];
  }
  return s;
}

// The reference digest. EVP_Digest sets n to the digest length, 16 for MD5, so to_hex reads only
// the bytes that were written.
std::string openssl_md5(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_md5(), nullptr);
  return to_hex(digest, n);
}

// Both strings go through c_str(), and hmac_md5_hex measures them with strlen, so a key or text
// with a zero byte inside would be cut short there. The check for 0 also confirms that out was
// filled.
std::string hmac(const std::string &key, const std::string &text) {
  char out[MD5_HEX_SIZE];
  EXPECT_EQ(hmac_md5_hex(key.c_str(), text.c_str(), out), 0);
  return out;
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char *in, *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // The 62-character input leaves too little room for the length and takes a second padding block,
  // while the 80-character one fills a block during the update.
  for (const auto &c : cases) EXPECT_EQ(hex(c.in), c.digest) << c.in;
}

TEST(Md5, AgreesWithOpenSslOverLengthsAndSplits) {
  // The fixed seed gives the same bytes and splits on every run, so a failure can be repeated.
  std::mt19937 random(42);
  // Lengths 0 to 299 cross the padding limits at 55/56 and 119/120 and the block edges at 64, 128,
  // 192 and 256.
  for (size_t n = 0; n < 300; ++n) {
    std::string data(n, '\0');
    for (char &c : data) c = char(random());
    std::string expected = openssl_md5(data);
    ASSERT_EQ(hex(data), expected) << n;
    // The same bytes fed in three uneven pieces.
    size_t a = n ? random() % (n + 1) : 0, b = a + (n - a ? random() % (n - a + 1) : 0);
    Md5Context context;
    md5_init(&context);
    // Since a <= b <= n, any of the three pieces may be empty, and a piece often starts with the
    // buffer partly filled, which the single update in md5_hex never does.
    md5_update(data.data(), a, &context);
    md5_update(data.data() + a, b - a, &context);
    md5_update(data.data() + b, n - b, &context);
    uint8_t digest[16];
    md5_final(&context, digest);
    char out[MD5_HEX_SIZE];
    md5_hex_digest(digest, out);
    ASSERT_EQ(std::string(out), expected) << n << " split " << a << "," << b;
  }
}

TEST(HmacMd5, Rfc2104AndRfc2202Vectors) {
  EXPECT_EQ(hmac(std::string(16, '\x0b'), "Hi There"), "9294727a3638bb1c13f48ef8158bfc9d");
  EXPECT_EQ(hmac("Jefe", "what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738");
  EXPECT_EQ(hmac(std::string(16, '\xaa'), std::string(50, '\xdd')),
            "56be34521d144c88dbb8c733f0e8b3f6");
  // Keys longer than a block are hashed first (80-byte key).
  EXPECT_EQ(hmac(std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd");
  // Here the 73-byte text also runs over a block, on top of the block taken up by the pad.
  EXPECT_EQ(hmac(std::string(80, '\xaa'),
                 "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
            "6f630fad67cda0ee1fb1f562db3aa53e");
}

TEST(HmacMd5, AgreesWithOpenSslAroundTheBlockSize) {
  // 64 is the longest key used directly and 65 the shortest one hashed first, so an off-by-one in
  // that choice shows up here.
  for (size_t key_length : {1, 63, 64, 65, 200}) {
    std::string key(key_length, 'k'), text = "<1896.697170952@dbc.mtview.ca.us>";
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    HMAC(EVP_md5(), key.data(), int(key.size()),
         reinterpret_cast<const unsigned char *>(text.data()), text.size(), digest, &n);
    EXPECT_EQ(hmac(key, text), to_hex(digest, n)) << key_length;
  }
  char out[MD5_HEX_SIZE];
  EXPECT_EQ(hmac_md5_hex(nullptr, "text", out), -1);
}

TEST(Pop3Apop, Rfc1939Example) {
  const char *timestamp = "<1896.697170952@dbc.mtview.ca.us>";
  EXPECT_EQ(pop3_apop_check("tanstaaf", timestamp, "c4c9334bac560ecc979e58001b3e22fb"), 0);
  // The computed digest is lower case, so this passes only because the comparison ignores case.
  EXPECT_EQ(pop3_apop_check("tanstaaf", timestamp, "C4C9334BAC560ECC979E58001B3E22FB"), 0);
  const struct {
    const char *password, *digest;
  } refused[] = {
      {"tanstaaF", "c4c9334bac560ecc979e58001b3e22fb"},
      {"tanstaaf", "c4c9334bac560ecc979e58001b3e22f"},  // one digit short
      {"tanstaaf", ""},
      {nullptr, "c4c9334bac560ecc979e58001b3e22fb"},
      {"tanstaaf", nullptr},
  };
  for (const auto &r : refused) {
    // Without clearing, the error left by the previous case would satisfy the err_get check even
    // if this call recorded nothing.
    err_clear();
    EXPECT_EQ(pop3_apop_check(r.password, timestamp, r.digest), ERR_MD5_AUTH);
    EXPECT_EQ(err_get(), ERR_MD5_AUTH);
  }
}

}  // namespace
