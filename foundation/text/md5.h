// MD5 (RFC 1321) and the digests built on it: HMAC-MD5 (RFC 2104) for
// CRAM-MD5 and the APOP check (RFC 1939).
//
// Stored "{md5}" passwords, CRAM-MD5 and APOP all compare lower-case hex
// digests, so the helpers here write 32 hex characters and a NUL.
#pragma once

#include <cstddef>
#include <cstdint>

struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];  // total bytes, low word first
  uint32_t buffered;  // bytes waiting in buffer
  uint8_t buffer[128];
};

// Room for a hex digest with its NUL.
inline constexpr int MD5_HEX_SIZE = 33;

// Starts a digest.
void md5_init(Md5Context *context);
// Adds n bytes (note: data first).
void md5_update(const void *data, size_t n, Md5Context *context);
// Pads, counts and writes the 16-byte digest. The context must be
// initialised again before reuse.
void md5_final(Md5Context *context, uint8_t digest_out[16]);
// Writes the 16 bytes as 32 lower-case hex characters and a NUL.
void md5_hex_digest(const uint8_t digest[16], char out[MD5_HEX_SIZE]);
// The hex digest of one buffer.
void md5_hex(const void *data, size_t n, char out[MD5_HEX_SIZE]);

// Hex HMAC-MD5 of text with key (both NUL-terminated; a null text counts as
// empty). Returns 0; -1 for a null key (nothing recorded).
int hmac_md5_hex(const char *key, const char *text, char out[MD5_HEX_SIZE]);

// Checks a POP3 APOP digest: MD5 of timestamp immediately followed by the
// password, compared with digest ignoring case. Returns 0 when it matches,
// else ERR_MD5_AUTH (recorded), also when password, timestamp or digest is
// null.
[[nodiscard]] int pop3_apop_check(const char *password, const char *timestamp,
                                  const char *digest);
