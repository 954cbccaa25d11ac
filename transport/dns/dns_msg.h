// DNS messages: the heap buffer that carries its length, building a query,
// and reading names, question entries and resource records out of a reply.
//
// Every read checks its lengths against the end of the message. Compressed
// names may only point backwards, to bytes before the pointer (RFC 1035
// 4.1.4 allows prior occurrences only), so a pointer loop cannot form; the
// number of jumps and the name length (255) are bounded too.
#pragma once

#include <cstddef>
#include <cstdint>

// Room of a query buffer.
inline constexpr int DNS_QUERY_SIZE = 524;
// Longest name text written by dns_read_name, including its NUL.
inline constexpr int DNS_NAME_SIZE = 256;
inline constexpr int DNS_HEADER_SIZE = 12;

// Header flag bits (second byte of the header first).
inline constexpr uint16_t DNS_FLAG_QR = 0x8000;
inline constexpr uint16_t DNS_FLAG_AA = 0x0400;
inline constexpr uint16_t DNS_FLAG_TC = 0x0200;
inline constexpr uint16_t DNS_FLAG_RD = 0x0100;
inline constexpr uint16_t DNS_FLAG_RA = 0x0080;

inline constexpr int DNS_RCODE_NOERROR = 0;
inline constexpr int DNS_RCODE_SERVFAIL = 2;
inline constexpr int DNS_RCODE_NXDOMAIN = 3;

// A message buffer: n bytes with the length in a hidden header in front.
// dns_buf_alloc gives zeroed bytes (one more, a NUL, past the end), null when
// memory runs out.
[[nodiscard]] uint8_t *dns_buf_alloc(size_t n);
size_t dns_buf_len(const uint8_t *bytes);
void dns_buf_free(uint8_t *bytes);

// The header fields in host order.
struct DnsHeader {
  uint16_t id;
  uint16_t flags;
  uint16_t qdcount;
  uint16_t ancount;
  uint16_t nscount;
  uint16_t arcount;
};
// Reads the header of a message of n bytes; false when n is below 12.
bool dns_read_header(const uint8_t *message, size_t n, DnsHeader *header);

// The wire form of name (labels, final zero byte) into buffer (size bytes):
// the length, or ERR_DNS_NAME_RECORD for a name that fails dns_name_valid or
// does not fit.
int dns_build_name(const char *name, uint8_t *buffer, size_t size);
// A query with a random id into buffer (DNS_QUERY_SIZE bytes, zeroed first):
// header (opcode, RD when asked, QDCOUNT 1), the question name, type, class
// IN. 0 with the length in *length_out and the id in *id_out;
// ERR_DNS_NAME_RECORD for a bad name; the random source's error.
int dns_build_query(int opcode, int type, const char *name, bool recursion_desired,
                    uint8_t *buffer, int *length_out, uint16_t *id_out);

// The name at offset of a message of n bytes as dotted text, each label
// followed by "." (the root is "."), into buffer (DNS_NAME_SIZE bytes).
// *consumed_out: the bytes the name takes at offset. 0, or
// ERR_DNS_NAME_RECORD when a label or pointer leaves the message, a pointer
// does not point backwards, a label holds a NUL byte or the name grows past
// 255 bytes.
int dns_read_name(const uint8_t *message, size_t n, size_t offset, char *buffer,
                  size_t *consumed_out);

struct DnsQuestion {
  char name[DNS_NAME_SIZE];
  uint16_t type;
  uint16_t klass;
};
// A question entry at offset: 0 with *consumed_out, or ERR_DNS_NAME_RECORD.
int dns_read_question(const uint8_t *message, size_t n, size_t offset, DnsQuestion *question,
                      size_t *consumed_out);

struct DnsRecord {
  char name[DNS_NAME_SIZE];
  uint16_t type;
  uint16_t klass;
  uint32_t ttl;
  uint16_t rdlength;
  size_t rdata;  // offset of RDATA in the message
};
// A resource record at offset whose RDATA lies inside the message: 0 with
// *consumed_out, or ERR_DNS_NAME_RECORD.
int dns_read_rr(const uint8_t *message, size_t n, size_t offset, DnsRecord *record,
                size_t *consumed_out);

// Compares two dotted names without regard to case and to one final dot.
bool dns_name_equal(const char *a, const char *b);
// True when name lies at or below zone ("." holds every name).
bool dns_name_in_zone(const char *name, const char *zone);
