// MIME transfer encodings (RFC 2045): line-broken base64 and quoted-printable.
//
// All functions work on caller buffers; the *_size functions give the room a
// caller must provide for n input bytes.
#pragma once

#include <cstddef>

// Output line length of the MIME encoders.
inline constexpr int MIME_LINE_LENGTH = 76;

// Room for mime_base64_encode of n bytes: 4 * ((n + 2) / 3), plus 2 for each
// full MIME_LINE_LENGTH of that.
size_t mime_base64_encoded_size(size_t n);
// Room for mime_base64_decode of n characters: (n + 3) / 4 * 3.
size_t mime_base64_decoded_size(size_t n);
// Room for mime_qp_encode of n bytes, NUL included: 3n + 1 plus 3 for each
// full MIME_LINE_LENGTH of that.
size_t mime_qp_encoded_size(size_t n);

// Encodes n bytes as base64 with CRLF after every 76 output characters (also
// after the last full group when it ends a line), then the last one or two
// bytes as a padded group. Writes no NUL. Returns the output length; 0 for
// null or empty data.
size_t mime_base64_encode(const void *data, size_t n, char *out);

// Decodes base64 text, skipping every byte outside the alphabet (line breaks,
// "=", bytes of 128 and above). Three leftover values give two bytes, two give
// one. Writes no NUL. Returns the byte count.
size_t mime_base64_decode(const char *text, size_t length, void *out);

// Encodes n bytes as quoted-printable: LF, CR and the bytes 33 to 127 except
// "=" stand for themselves, every other byte becomes "=XX". Before each byte,
// and once after the last, a soft break "=\r\n" is written when 76 or more
// characters have been written since the previous one. Terminates out;
// returns the length without the NUL.
size_t mime_qp_encode(const void *data, size_t n, char *out);

// Decodes quoted-printable text: "=" CR and the character after it (the soft
// break) are dropped, "=" and two hex digits become one byte, everything else
// is copied. Needs at most length bytes of room; writes no NUL. Returns the
// byte count.
size_t mime_qp_decode(const char *text, size_t length, void *out);

// "0"-"9" for 0-9, "A"-"F" for 10-15.
char hex_digit_char(int value);
// Value of a hex digit: c - '0' up to "9", 10-15 for "A"-"F" and "a"-"f";
// -1 for any other character.
int hex_digit_value(char c);
