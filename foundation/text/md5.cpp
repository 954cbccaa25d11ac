// MD5 (RFC 1321), HMAC-MD5 (RFC 2104) and the POP3 APOP check (RFC 1939).
#include "foundation/text/md5.h"

#include <cstring>
#include <string>

#include "foundation/sys/err.h"
#include "foundation/text/str.h"

namespace {

// Per-step rotation amounts, four to a round and repeated. They run from 4 to 23, which
// rotate_left depends on: a count of 0 would make it shift a 32-bit value by 32, which is
// undefined.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// floor(abs(sin(i + 1)) * 2^32)
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

uint32_t rotate_left(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Compresses one 64-byte block into the state.
void md5_transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t m[16];
  // Assembling each word from bytes, low byte first, gives the same result on a host of either
  // byte order and needs no alignment of block.
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 |
           uint32_t(block[i * 4 + 2]) << 16 | uint32_t(block[i * 4 + 3]) << 24;
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  // Four rounds of 16 steps. Each round has its own mixing function f and its own order g of
  // reading the message words, so every word is used once per round. Round two starts with words
  // 1, 6, 11, 0 (i = 16 gives 81 & 15 = 1), round three with 5, 8 and round four with 0, 7.
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // next must be computed before the shuffle below, since it reads the old values of a and b.
    // Sums wrap modulo 2^32, as the algorithm requires.
    uint32_t next = b + rotate_left(a + f + kSine[i] + m[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // The block's result is added to the state it started from, not stored over it, so each digest
  // depends on all the blocks before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

// Writes the state as the 16 digest bytes, little-endian words.
void md5_get_state(const Md5Context *context, uint8_t digest[16]) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) digest[i * 4 + j] = uint8_t(context->state[i] >> (8 * j));
}

// Adds to a 64-bit byte count held in two words. A sum smaller than the old low word means it
// wrapped: 0xffffffc0 + 64 gives 0, and the high word gets the carry.
void add_count(Md5Context *context, uint32_t n) {
  uint32_t low = context->count[0] + n;
  if (low < context->count[0]) ++context->count[1];
  context->count[0] = low;
}

}  // namespace

void md5_init(Md5Context *context) {
  std::memset(context, 0, sizeof *context);
  context->state[0] = 0x67452301;
  context->state[1] = 0xefcdab89;
  context->state[2] = 0x98badcfe;
  context->state[3] = 0x10325476;
}

// Collects input in the first 64 bytes of the buffer and compresses each time they fill, so how
// the caller splits the data makes no difference. On return buffered is below 64, and count covers
// only the compressed blocks; md5_final adds the rest. With n of 0 nothing is read.
void md5_update(const void *data, size_t n, Md5Context *context) {
  const auto *in = static_cast<const uint8_t *>(data);
  while (n > 0) {
    size_t take = 64 - context->buffered;
    if (take > n) take = n;
    std::memcpy(context->buffer + context->buffered, in, take);
    context->buffered += uint32_t(take);
    in += take;
    n -= take;
    if (context->buffered == 64) {
      md5_transform(context->state, context->buffer);
      add_count(context, 64);
      context->buffered = 0;
    }
  }
}

void md5_final(Md5Context *context, uint8_t digest_out[16]) {
  uint32_t buffered = context->buffered;
  add_count(context, buffered);
  // Bit count of the whole message, taken before the padding is added.
  uint32_t bits_low = context->count[0] << 3;
  // The top three bits of the low word move into the high word when bytes become bits: 2^29 bytes
  // give bits_low 0 and bits_high 1.
  uint32_t bits_high = context->count[1] << 3 | context->count[0] >> 29;
  // The 0x80 marker and the 8-byte length need 9 bytes. With 55 buffered, they end exactly at 64;
  // with 56, the length moves to offset 120 and a second block is compressed. This is why the
  // buffer holds 128 bytes.
  uint32_t end = buffered < 56 ? 56 : 120;
  // Clears leftovers of earlier blocks, which would otherwise be hashed as padding.
  std::memset(context->buffer + buffered, 0, sizeof context->buffer - buffered);
  context->buffer[buffered] = 0x80;
  for (int i = 0; i < 4; ++i) {
    context->buffer[end + i] = uint8_t(bits_low >> (8 * i));
    context->buffer[end + 4 + i] = uint8_t(bits_high >> (8 * i));
  }
  md5_transform(context->state, context->buffer);
  if (end == 120) md5_transform(context->state, context->buffer + 64);
  md5_get_state(context, digest_out);
}

void md5_hex_digest(const uint8_t digest[16], char out[MD5_HEX_SIZE]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[i * 2] = kHex[digest[i] >> 4];
    out[i * 2 + 1] = kHex[digest[i] & 15];
  }
  out[32] = '\0';
}

void md5_hex(const void *data, size_t n, char out[MD5_HEX_SIZE]) {
  Md5Context context;
  uint8_t digest[16];
  md5_init(&context);
  md5_update(data, n, &context);
  md5_final(&context, digest);
  md5_hex_digest(digest, out);
}

int hmac_md5_hex(const char *key, const char *text, char out[MD5_HEX_SIZE]) {
  if (!key) return -1;
  if (!text) text = "";
  uint8_t block[64] = {};
  size_t key_length = std::strlen(key);
  // A key of up to 64 bytes is used as it is and the zeros of block pad it. A longer one is
  // replaced by its 16-byte digest, leaving the other 48 bytes zero.
  if (key_length > 64) {
    Md5Context context;
    md5_init(&context);
    md5_update(key, key_length, &context);
    md5_final(&context, block);
  } else {
    std::memcpy(block, key, key_length);
  }
  uint8_t pad[64];
  uint8_t inner[16], digest[16];
  Md5Context context;
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x36;
  md5_init(&context);
  md5_update(pad, 64, &context);
  md5_update(text, std::strlen(text), &context);
  md5_final(&context, inner);
  // The outer pad is made from block again, not from the inner pad, so block must stay unchanged
  // until here.
  for (int i = 0; i < 64; ++i) pad[i] = block[i] ^ 0x5c;
  md5_init(&context);
  md5_update(pad, 64, &context);
  // The outer pass takes the 16 raw bytes of the inner digest, not their hex form.
  md5_update(inner, 16, &context);
  md5_final(&context, digest);
  md5_hex_digest(digest, out);
  return 0;
}

int pop3_apop_check(const char *password, const char *timestamp, const char *digest) {
  if (!password || !timestamp || !digest) {
    err_set(ERR_MD5_AUTH);
    return ERR_MD5_AUTH;
  }
  std::string text = std::string(timestamp) + password;
  char expected[MD5_HEX_SIZE];
  md5_hex(text.data(), text.size(), expected);
  if (str_compare_nocase(expected, digest) != 0) {
    err_set(ERR_MD5_AUTH);
    return ERR_MD5_AUTH;
  }
  return 0;
}
