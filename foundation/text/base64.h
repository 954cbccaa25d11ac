// Single-line base64 (RFC 4648 alphabet) as SASL exchanges carry it.
//
// No line breaks are written or accepted. The decoder skips the "+ "
// continuation prefix that some clients put in front of their answers and is
// strict about the alphabet, so a mangled SASL answer is an error rather than
// a wrong credential.
#pragma once

#include <cstddef>

// Encodes n bytes of data into out. out_length (when given) is set to the
// encoded length, (n + 2) / 3 * 4, before anything else. Returns -2 when
// out_size is smaller than that length (nothing recorded); a terminating NUL is
// written only when out_size leaves room for it. Returns 0.
[[nodiscard]] int base64_encode(const void *data, size_t n, char *out, size_t out_size,
                                size_t *out_length);

// Decodes length characters of text into out, which holds out_size bytes.
// A leading "+ " is skipped; then (length - prefix) / 4 groups of four
// characters are decoded (a shorter rest is ignored). Every character must be
// in the alphabet; "=" may stand only in the third and fourth place of the
// last group. Writes the bytes and a terminating NUL and stores the byte count
// in out_length (when given). Returns 0; -1 for an empty text or a character
// outside the alphabet; -2 when the bytes and the NUL do not fit into
// out_size (neither is recorded with err_set).
[[nodiscard]] int base64_decode(const char *text, size_t length, void *out, size_t out_size,
                                size_t *out_length);
