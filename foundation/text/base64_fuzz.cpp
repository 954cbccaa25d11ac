// Fuzz target: the base64 and quoted-printable codecs. SASL base64 is checked
// against OpenSSL's decoder and encoder; the MIME codecs must stay inside the
// buffers their size functions give and round-trip.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/text/base64.h"
#include "foundation/text/mime_codec.h"

namespace {

// Aborting makes the fuzzer report the input and, unlike assert, does not depend on NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

bool all_in_alphabet(const char *p, size_t n) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // strchr also finds the terminating NUL of its string, so a zero byte has to be rejected first.
  for (size_t i = 0; i < n; ++i)
    if (!p[i] || !std::strchr(kAlphabet, p[i])) return false;
  return true;
}

void fuzz_sasl_decode(const char *text, size_t size) {
  // Decoding never yields more bytes than it reads, so this buffer always has room for the NUL and
  // a refusal can only come from the text itself.
  std::vector<char> out(size + 1);
  size_t length = 0;
  int rc = base64_decode(text, size, out.data(), out.size(), &length);
  size_t skip = size >= 2 && text[0] == '+' && text[1] == ' ' ? 2 : 0;
  // Mirrors the decoder: the prefix goes first, then a rest shorter than four characters is
  // dropped.
  size_t used = (size - skip) / 4 * 4;
  const char *body = text + skip;
  if (rc != 0) {
    // A text of alphabet characters only is never refused.
    check(size == skip || !all_in_alphabet(body, used));
    return;
  }
  check(length <= used / 4 * 3);
  // Without a full group there is nothing to compare, and body[used - 1] below would be out of
  // range.
  if (used == 0) return;
  std::vector<unsigned char> ref(used / 4 * 3 + 1);
  int n = EVP_DecodeBlock(ref.data(), reinterpret_cast<const unsigned char *>(body), int(used));
  check(n >= 0);
  // EVP_DecodeBlock counts padding as zero bytes: for "YQ==" it returns 3, and taking off the two
  // "=" leaves the real length 1.
  size_t pad = (body[used - 1] == '=') + (body[used - 2] == '=');
  check(size_t(n) - pad == length && std::memcmp(ref.data(), out.data(), length) == 0);
}

void fuzz_sasl_encode(const uint8_t *data, size_t size) {
  std::string out((size + 2) / 3 * 4 + 1, '\0');
  size_t length = 0;
  check(base64_encode(data, size, out.data(), out.size(), &length) == 0);
  std::vector<unsigned char> ref(out.size() + 1);
  int n = EVP_EncodeBlock(ref.data(), data, int(size));
  check(size_t(n) == length && std::memcmp(ref.data(), out.data(), length) == 0);
}

// The input serves twice: first as encoded text, where only the output bounds are checked, then as
// raw data that must survive encoding and decoding unchanged.
void fuzz_mime(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  std::vector<char> decoded(mime_base64_decoded_size(size));
  check(mime_base64_decode(text, size, decoded.data()) <= decoded.size());
  std::vector<char> raw(size);
  check(mime_qp_decode(text, size, raw.data()) <= size);

  std::string b64(mime_base64_encoded_size(size), '\0');
  // The buffer has the size promised for the worst case and is then cut to what was really
  // written.
  b64.resize(mime_base64_encode(data, size, b64.data()));
  std::string back(mime_base64_decoded_size(b64.size()), '\0');
  back.resize(mime_base64_decode(b64.data(), b64.size(), back.data()));
  check(back == std::string(text, size));

  std::string qp(mime_qp_encoded_size(size), '\0');
  qp.resize(mime_qp_encode(data, size, qp.data()));
  // Sized on the rule that quoted-printable decoding never makes a text longer.
  std::string plain(qp.size(), '\0');
  plain.resize(mime_qp_decode(qp.data(), qp.size(), plain.data()));
  check(plain == std::string(text, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Exact-size copies so that the sanitizer sees any read past the end.
  std::vector<char> text(data, data + size);
  fuzz_sasl_decode(text.data(), size);
  fuzz_sasl_encode(data, size);
  fuzz_mime(data, size);
  return 0;
}
