// The SHA-1 digest (FIPS 180-1) of the XMPP digest login: the hash of the
// stream id followed by the account's password, as lower-case hex.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace xmppd {

// A message digest fed in pieces and finished once.
class hash {
 public:
  virtual void update(const std::string &data) = 0;
  virtual std::vector<uint8_t> final() = 0;

 protected:
  ~hash() = default;  // never deleted through this interface
};

class sha1 : public hash {
 public:
  sha1();
  virtual ~sha1() = default;
  // Appends the bytes of data. After final: std::logic_error.
  void update(const std::string &data) override;
  // The 20 bytes of the digest; later calls give the same bytes.
  std::vector<uint8_t> final() override;

 private:
  void process_block();

  uint8_t finalised_ = 0;
  std::vector<uint8_t> result_;
  std::vector<uint32_t> schedule_;  // 80 words; the first 16 collect the block
  unsigned position_ = 0;           // byte position in the current block
  std::vector<uint32_t> state_;
  uint64_t bit_length_ = 0;
};

}  // namespace xmppd

// final() of hash as 40 lower-case hex characters.
std::string sha1_hex_digest(xmppd::hash &digest);
// The hex SHA-1 of text into out (41 bytes); "" for a null text; nothing
// for a null out.
void sha1_hex_of_cstring(const char *text, char *out);
