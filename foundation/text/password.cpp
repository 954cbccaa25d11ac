// Decoding of stored passwords: quoted-printable over base64 of the bytes.
#include "foundation/text/password.h"

#include <cstring>
#include <string>

#include "foundation/sys/sys_x.h"
#include "foundation/text/mime_codec.h"

char *password_decode(const char *stored) {
  if (!stored) return nullptr;
  // Both steps only shrink their input, so buffers of the stored length hold
  // every intermediate text whatever its size.
  size_t length = std::strlen(stored);
  std::string base64(length, '\0');
  base64.resize(mime_qp_decode(stored, length, base64.data()));
  std::string bytes(mime_base64_decoded_size(base64.size()), '\0');
  bytes.resize(mime_base64_decode(base64.data(), base64.size(), bytes.data()));
  auto *out = static_cast<char *>(Sys_x_Alloc(bytes.size() + 1));
  if (!out) return nullptr;
  std::memcpy(out, bytes.data(), bytes.size());
  return out;
}
