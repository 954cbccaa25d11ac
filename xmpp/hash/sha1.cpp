// SHA-1 as FIPS 180-1 publishes it.
#include <cstring>
#include <stdexcept>

#include "xmpp/hash/xmpp_hash.h"

namespace xmppd {

namespace {
// bits must lie between 1 and 31: a shift of a 32-bit word by 32 is undefined. The callers here
// pass 1, 5 and 30.
uint32_t rotl(uint32_t word, int bits) { return (word << bits) | (word >> (32 - bits)); }
}  // namespace

sha1::sha1()
    : schedule_(80, 0), state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u} {}

void sha1::update(const std::string &data) {
  if (finalised_)
    throw std::logic_error("Updating the SHA-1 is not possible after it has been calculated.");
  for (unsigned char byte : data) {
    uint32_t &word = schedule_[position_ / 4];
    // Bytes enter from the low end, so the first of four ends up highest: "abcd" gives 0x61626364.
    // Four shifts also push out whatever the word held before.
    word = (word << 8) | byte;
    bit_length_ += 8;
    if (++position_ == 64) {
      process_block();
      position_ = 0;
    }
  }
}

void sha1::process_block() {
  std::vector<uint32_t> &w = schedule_;
  // Words 16 to 79 are derived in place from the 16 words that update collected, so a block must
  // be complete before this runs.
  for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f, k;
    if (t < 20) {
      f = (b & c) | (~b & d);
      k = 0x5a827999u;
    } else if (t < 40) {
      f = b ^ c ^ d;
      k = 0x6ed9eba1u;
    } else if (t < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8f1bbcdcu;
    } else {
      f = b ^ c ^ d;
      k = 0xca62c1d6u;
    }
    uint32_t temp = rotl(a, 5) + f + e + w[t] + k;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  }
  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  state_[4] += e;
  std::fill(w.begin(), w.begin() + 16, 0u);
}

std::vector<uint8_t> sha1::final() {
  if (finalised_) return result_;
  // The length is taken before the padding goes through update, which adds the padding's own bits
  // to bit_length_.
  uint64_t length = bit_length_;
  // A 1 bit, zeros up to 56 bytes into a block, then the 64-bit length.
  std::string pad(1, char(0x80));
  // Position once the 0x80 byte is in. After "abc" it is 4, so 52 zeros follow and 3 + 1 + 52 + 8
  // fills one block. With 56 bytes in the block it is 57: the length no longer fits, 63 zeros
  // follow and the padding runs through a second block.
  unsigned after = (position_ + 1) % 64;
  pad.append(after <= 56 ? 56 - after : 120 - after, '\0');
  for (int shift = 56; shift >= 0; shift -= 8) pad.push_back(char((length >> shift) & 0xff));
  update(pad);
  result_.clear();
  for (uint32_t word : state_)
    for (int shift = 24; shift >= 0; shift -= 8) result_.push_back(uint8_t(word >> shift));
  // Set only now, because update throws once it is set and the padding had to pass through it.
  finalised_ = 1;
  return result_;
}

}  // namespace xmppd

std::string sha1_hex_digest(xmppd::hash &digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : digest.final()) {
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
  }
  return out;
}

void sha1_hex_of_cstring(const char *text, char *out) {
  if (!out) return;
  if (!text) {
    out[0] = '\0';
    return;
  }
  xmppd::sha1 digest;
  digest.update(text);
  std::string hex = sha1_hex_digest(digest);
  // The extra byte copies the terminator, which makes 41 bytes with the 40 digits.
  memcpy(out, hex.c_str(), hex.size() + 1);
}
