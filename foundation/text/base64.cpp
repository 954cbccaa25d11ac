// Single-line base64 for SASL exchanges.
#include "foundation/text/base64.h"

#include "foundation/text/base64_private.h"

#include <cstdint>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct ReverseTable {
  uint8_t value[256];
  // 255 marks bytes outside the alphabet and cannot clash with a real value, as those end at 63.
  // "=" gets 255 too, so the decoder has to test for padding separately.
  constexpr ReverseTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = 255;
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = uint8_t(i);
  }
};

constexpr ReverseTable kReverse;

int value_of(unsigned char c) { return kReverse.value[c] == 255 ? -1 : kReverse.value[c]; }

}  // namespace

uint8_t base64_value(unsigned char c) { return kReverse.value[c]; }

size_t base64_encode_groups(const uint8_t *in, size_t n, char *out, int line_length) {
  char *p = out;
  int column = 0;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = kAlphabet[(v >> 6) & 63];
    *p++ = kAlphabet[v & 63];
    column += 4;
    // A break comes only after a whole group, so a length that is no multiple of 4 is rounded up:
    // 10 gives lines of 12 characters.
    if (line_length > 0 && column >= line_length) {
      *p++ = '\r';
      *p++ = '\n';
      column = 0;
    }
  }
  // One or two bytes are left. A single "f" (0x66) gives the values 25 and 32, so "Zg" and two
  // "=".
  if (i < n) {
    uint32_t v = uint32_t(in[i]) << 16;
    if (i + 1 < n) v |= uint32_t(in[i + 1]) << 8;
    *p++ = kAlphabet[v >> 18];
    *p++ = kAlphabet[(v >> 12) & 63];
    *p++ = i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
    *p++ = '=';
  }
  return size_t(p - out);
}

int base64_encode(const void *data, size_t n, char *out, size_t out_size, size_t *out_length) {
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  size_t length = (n + 2) / 3 * 4;
  if (out_length) *out_length = length;
  if (out_size < length) return -2;
  size_t written = base64_encode_groups(static_cast<const uint8_t *>(data), n, out, 0);
  if (out_size > length) out[written] = '\0';
  return 0;
}

int base64_decode(const char *text, size_t length, void *out, size_t out_size,
                  size_t *out_length) {
  if (!text) return -1;
  const char *p = text;
  size_t rest = length;
  if (rest >= 2 && p[0] == '+' && p[1] == ' ') {
    p += 2;
    rest -= 2;
  }
  if (rest == 0) return -1;
  size_t groups = rest / 4;

  // Check every group and count the bytes before writing anything, so that a
  // bad text or a short buffer leaves out untouched.
  size_t bytes = 0;
  for (size_t g = 0; g < groups; ++g) {
    const auto *q = reinterpret_cast<const unsigned char *>(p + g * 4);
    if (value_of(q[0]) < 0 || value_of(q[1]) < 0) return -1;
    bool pad3 = q[2] == '=', pad4 = q[3] == '=';
    if ((!pad3 && value_of(q[2]) < 0) || (!pad4 && value_of(q[3]) < 0)) return -1;
    if (pad3 && !pad4) return -1;
    if ((pad3 || pad4) && g + 1 != groups) return -1;
    // "=" in the third place leaves one byte in the group, "=" only in the fourth leaves two.
    bytes += pad3 ? 1 : pad4 ? 2 : 3;
  }
  // The extra byte is for the NUL, which is needed even when there are no groups.
  if (out_size < bytes + 1) return -2;

  auto *o = static_cast<uint8_t *>(out);
  for (size_t g = 0; g < groups; ++g) {
    const auto *q = reinterpret_cast<const unsigned char *>(p + g * 4);
    // The first pass has ruled out negative values here. Example: "YWI=" has the values 24, 22 and
    // 8, which give the bytes 97 and 98, "ab"; the padded third byte is skipped.
    uint32_t v = uint32_t(value_of(q[0])) << 18 | uint32_t(value_of(q[1])) << 12;
    if (q[2] != '=') v |= uint32_t(value_of(q[2])) << 6;
    if (q[3] != '=') v |= uint32_t(value_of(q[3]));
    *o++ = uint8_t(v >> 16);
    if (q[2] != '=') *o++ = uint8_t(v >> 8);
    if (q[3] != '=') *o++ = uint8_t(v);
  }
  *o = 0;
  if (out_length) *out_length = bytes;
  return 0;
}
