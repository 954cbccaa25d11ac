// What the SASL and MIME base64 codecs share: the reverse table and the
// group encoder.
#pragma once

#include <cstddef>
#include <cstdint>

// 6-bit value of a byte (the alphabet's reverse table), 255 for every byte
// outside the alphabet.
uint8_t base64_value(unsigned char c);

// Encodes n bytes as padded base64 groups into out, writing CRLF after every
// line_length characters of full groups (never when line_length is 0).
// Returns the number of characters written; writes no NUL.
size_t base64_encode_groups(const uint8_t *in, size_t n, char *out, int line_length);
