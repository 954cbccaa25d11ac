// MIME base64 and quoted-printable transfer encodings.
#include "foundation/text/mime_codec.h"

#include <cstdint>

#include "foundation/text/base64_private.h"

namespace {

// Space and tab lie below 33 and are therefore escaped wherever they stand, not just at line ends.
// "=" must be escaped because the decoder takes it as the start of an escape.
bool qp_passes(uint8_t c) { return c == '\n' || c == '\r' || (c >= 33 && c <= 127 && c != '='); }

bool is_hex(char c) { return hex_digit_value(c) >= 0; }

}  // namespace

// For 58 bytes this is 80 characters plus one CRLF, 82, which is exactly what the encoder writes.
size_t mime_base64_encoded_size(size_t n) {
  size_t chars = 4 * ((n + 2) / 3);
  return chars + 2 * (chars / MIME_LINE_LENGTH);
}

size_t mime_base64_decoded_size(size_t n) { return (n + 3) / 4 * 3; }

// Assumes that every byte is escaped. 26 such bytes give 78 characters, a closing soft break and
// the NUL: 82, the same as 79 + 3 here.
size_t mime_qp_encoded_size(size_t n) {
  size_t chars = 3 * n + 1;
  return chars + 3 * (chars / MIME_LINE_LENGTH);
}

size_t mime_base64_encode(const void *data, size_t n, char *out) {
  if (!data || n == 0) return 0;
  return base64_encode_groups(static_cast<const uint8_t *>(data), n, out, MIME_LINE_LENGTH);
}

size_t mime_base64_decode(const char *text, size_t length, void *out) {
  auto *o = static_cast<uint8_t *>(out);
  size_t count = 0;
  uint32_t bits = 0;
  int values = 0;
  for (size_t i = 0; i < length; ++i) {
    uint8_t v = base64_value(static_cast<unsigned char>(text[i]));
    // A skipped byte leaves bits and values alone, so a group of four may be spread over a line
    // break.
    if (v == 255) continue;
    bits = (bits << 6) | v;
    if (++values == 4) {
      o[count++] = uint8_t(bits >> 16);
      o[count++] = uint8_t(bits >> 8);
      o[count++] = uint8_t(bits);
      bits = 0;
      values = 0;
    }
  }
  // Three values hold 18 bits, of which the low 2 are dropped; two hold 12, of which 4 are
  // dropped. "YQ" is 24 and 16, so bits is 1552, and 1552 >> 4 is 97, "a". A single value is too
  // short for a byte and is discarded.
  if (values == 3) {
    o[count++] = uint8_t(bits >> 10);
    o[count++] = uint8_t(bits >> 2);
  } else if (values == 2) {
    o[count++] = uint8_t(bits >> 4);
  }
  return count;
}

size_t mime_qp_encode(const void *data, size_t n, char *out) {
  const auto *in = static_cast<const uint8_t *>(data);
  char *p = out;
  size_t since_break = 0;
  auto soft_break = [&] {
    // Tested only between whole bytes, so an escape is never split. A line can reach 78 characters
    // before the break: 75 plus one "=XX".
    if (since_break < size_t(MIME_LINE_LENGTH)) return;
    *p++ = '=';
    *p++ = '\r';
    *p++ = '\n';
    since_break = 0;
  };
  for (size_t i = 0; i < n; ++i) {
    soft_break();
    uint8_t c = in[i];
    if (qp_passes(c)) {
      *p++ = char(c);
      since_break += 1;
    } else {
      *p++ = '=';
      *p++ = hex_digit_char(c >> 4);
      *p++ = hex_digit_char(c & 15);
      since_break += 3;
    }
  }
  soft_break();
  *p = '\0';
  return size_t(p - out);
}

size_t mime_qp_decode(const char *text, size_t length, void *out) {
  auto *o = static_cast<uint8_t *>(out);
  size_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c == '=' && i + 1 < length && text[i + 1] == '\r') {
      i += 2;  // the CR and the LF that should follow it
      continue;
    }
    // An incomplete or invalid escape falls through and only its "=" is copied; the next character
    // is examined afresh, so "==41" gives "=A".
    if (c == '=' && i + 2 < length && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      o[count++] = uint8_t(hex_digit_value(text[i + 1]) << 4 | hex_digit_value(text[i + 2]));
      i += 2;
      continue;
    }
    o[count++] = uint8_t(c);
  }
  return count;
}

char hex_digit_char(int value) { return "0123456789ABCDEF"[value & 15]; }

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}
