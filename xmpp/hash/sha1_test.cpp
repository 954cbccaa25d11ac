// SHA-1 against the published vectors and against OpenSSL for every length
// around the block and padding borders, fed whole and in pieces.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "xmpp/hash/xmpp_hash.h"

namespace {

// Gives lower-case hex like sha1_hex_digest, so that the two can be compared as strings.
std::string reference(const std::string &data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha1(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

TEST(Sha1, PublishedVectors) {
  const char *const cases[][2] = {
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto &c : cases) {
    char out[41];
    sha1_hex_of_cstring(c[0], out);
    EXPECT_STREQ(out, c[1]) << c[0];
  }
  xmppd::sha1 million;
  // A million bytes in all. 1000 is 15 blocks and 40 bytes, so the pieces end at changing
  // positions within a block.
  for (int i = 0; i < 1000; ++i) million.update(std::string(1000, 'a'));
  EXPECT_EQ(sha1_hex_digest(million), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, EveryLengthAgainstOpenSsl) {
  std::string data;
  // data holds n bytes in each round, since it grows only after the checks. The lengths 0 to 299
  // thus cross 55/56, where the padding spills into another block, and 63/64, where a block fills.
  for (int n = 0; n < 300; ++n) {
    xmppd::sha1 whole, pieces;
    whole.update(data);
    // 7 does not divide 64, so pieces straddle block borders: the one starting at byte 63 has its
    // first byte in one block and the rest in the next.
    for (size_t at = 0; at < data.size(); at += 7) pieces.update(data.substr(at, 7));
    std::string expected = reference(data);
    EXPECT_EQ(sha1_hex_digest(whole), expected) << n;
    EXPECT_EQ(sha1_hex_digest(pieces), expected) << n;
    // The bytes run 7, 138, 13 and so on modulo 256. As 131 is odd, 256 successive rounds give
    // every byte value once, zero and those above 127 included.
    data.push_back(char(n * 131 + 7));
  }
}

TEST(Sha1, FinishedDigestStays) {
  xmppd::sha1 digest;
  digest.update("abc");
  std::vector<uint8_t> first = digest.final();
  EXPECT_EQ(first.size(), 20u);
  // A second call must return the stored result and not pad again.
  EXPECT_EQ(digest.final(), first);
  try {
    digest.update("more");
    FAIL() << "update after final";
  } catch (const std::logic_error &error) {
    EXPECT_STREQ(error.what(),
                 "Updating the SHA-1 is not possible after it has been calculated.");
  }
  // Starts non-empty, so the empty string expected below shows that a null text really writes the
  // terminator.
  char out[41] = "unchanged";
  sha1_hex_of_cstring(nullptr, out);
  EXPECT_STREQ(out, "");
  sha1_hex_of_cstring("abc", nullptr);  // nothing to write into
}

}  // namespace
