// Decoding of stored passwords: quoted-printable over base64 of the bytes.
#include "foundation/text/password.h"

#include <cstring>
#include <string>

#include "foundation/text/mime_codec.h"
#include "foundation/text/str.h"

namespace {

// Clears a buffer that held password text before it is given back.
void wipe(std::string *s) {
  volatile char *p = s->data();
  for (size_t i = 0; i < s->size(); ++i) p[i] = 0;
}

}  // namespace

char *password_decode(const char *stored) {
  if (!stored) return nullptr;
  // Both steps only shrink their input, so buffers of the stored length hold
  // every intermediate text whatever its size.
  size_t length = std::strlen(stored);
  std::string base64(length, '\0');
  base64.resize(mime_qp_decode(stored, length, base64.data()));
  std::string bytes(mime_base64_decoded_size(base64.size()), '\0');
  bytes.resize(mime_base64_decode(base64.data(), base64.size(), bytes.data()));
  char *out = str_dup(bytes.c_str());
  wipe(&base64);
  wipe(&bytes);
  return out;
}

bool password_equal(const char *a, const char *b) {
  if (!a || !b) return false;
  size_t la = std::strlen(a), lb = std::strlen(b);
  size_t n = la > lb ? la : lb;
  unsigned char diff = la == lb ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    unsigned char ca = i < la ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char cb = i < lb ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(ca ^ cb);
  }
  return diff == 0;
}
