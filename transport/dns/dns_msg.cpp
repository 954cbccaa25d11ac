// DNS message buffers, query building and the bounded readers of names,
// question entries and resource records.
#include "transport/dns/dns_msg.h"

#include "foundation/sys/err.h"
#include "foundation/sys/sys_x.h"
#include "transport/dns/dns.h"

#include <cctype>
#include <cstring>

namespace {

// Jumps one name may take; backward-only pointers end anyway, this bounds
// the work on a message built of pointer chains.
constexpr int kMaxJumps = 64;

// Wire numbers are big-endian, so the value is built byte by byte and comes out the same whatever
// the host's byte order or the pointer's alignment.
uint16_t get16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }
uint32_t get32(const uint8_t *p) {
  // The casts come before the shifts because a byte promotes to int, and 0x80 or more shifted left
  // by 24 would not fit a signed 32-bit int.
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
void put16(uint8_t *p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

int bad_name(const char *info) { return err_fail(ERR_DNS_NAME_RECORD, info); }

// Length of a dotted name without one final dot.
size_t bare_length(const char *name) {
  // One dot is taken off, not a run of them: "a.b.." keeps "a.b.", whose empty last label
  // dns_name_valid then refuses. "." gets length 0, which dns_name_in_zone takes for the root.
  size_t n = strlen(name);
  return n && name[n - 1] == '.' ? n - 1 : n;
}

}  // namespace

uint8_t *dns_buf_alloc(size_t n) {
  auto *block = static_cast<uint8_t *>(Sys_x_Alloc(sizeof(size_t) + n + 1));
  if (!block) return nullptr;
  // The length sits in front of the address handed out, so the pointer must be released with
  // dns_buf_free, which steps back to the start of the block.
  memcpy(block, &n, sizeof n);
  return block + sizeof(size_t);
}

size_t dns_buf_len(const uint8_t *bytes) {
  if (!bytes) return 0;
  size_t n;
  memcpy(&n, bytes - sizeof(size_t), sizeof n);
  return n;
}

void dns_buf_free(uint8_t *bytes) {
  if (bytes) Sys_x_Free(bytes - sizeof(size_t));
}

bool dns_read_header(const uint8_t *message, size_t n, DnsHeader *header) {
  if (!message || n < DNS_HEADER_SIZE) return false;
  header->id = get16(message);
  header->flags = get16(message + 2);
  header->qdcount = get16(message + 4);
  header->ancount = get16(message + 6);
  header->nscount = get16(message + 8);
  header->arcount = get16(message + 10);
  return true;
}

bool dns_name_valid(const char *name) {
  if (!name) return false;
  size_t n = bare_length(name);
  // 253 characters of text make 255 bytes on the wire, where the name gains a first length byte
  // and the final zero.
  if (n == 0 || n > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!isalnum(c) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  // The loop notices an empty label at the dot that ends it; the last label has no such dot and is
  // checked here.
  return label > 0;
}

int dns_build_name(const char *name, uint8_t *buffer, size_t size) {
  if (!dns_name_valid(name)) return bad_name(name);
  size_t n = bare_length(name);
  // Each dot gives its place to the next label's length byte, so two more bytes are needed: the
  // first length byte and the final zero. "example.com" has 11 characters and takes 13 bytes.
  if (n + 2 > size) return bad_name(name);
  size_t at = 0;
  const char *label = name;
  while (label < name + n) {
    const char *dot = static_cast<const char *>(memchr(label, '.', size_t(name + n - label)));
    size_t length = size_t((dot ? dot : name + n) - label);
    buffer[at++] = uint8_t(length);
    memcpy(buffer + at, label, length);
    at += length;
    label += length + 1;
  }
  buffer[at++] = 0;
  return int(at);
}

int dns_build_query(int opcode, int type, const char *name, bool recursion_desired,
                    uint8_t *buffer, int *length_out, uint16_t *id_out) {
  memset(buffer, 0, DNS_QUERY_SIZE);
  int name_length = dns_build_name(name, buffer + DNS_HEADER_SIZE,
                                   DNS_QUERY_SIZE - DNS_HEADER_SIZE - 4);
  if (name_length < 0) return name_length;
  uint16_t id;
  if (int rc = Sys_x_Random(&id, sizeof id)) return rc;
  put16(buffer, id);
  // The opcode lands in bits 3 to 6 and the top bit (QR) stays clear, which marks a query; opcode
  // 2 without RD gives 0x10.
  buffer[2] = uint8_t(((opcode & 0x0F) << 3) | (recursion_desired ? 1 : 0));
  put16(buffer + 4, 1);
  uint8_t *tail = buffer + DNS_HEADER_SIZE + name_length;
  put16(tail, uint16_t(type));
  put16(tail + 2, 1);
  *length_out = DNS_HEADER_SIZE + name_length + 4;
  *id_out = id;
  return 0;
}

int dns_read_name(const uint8_t *message, size_t n, size_t offset, char *buffer,
                  size_t *consumed_out) {
  size_t at = offset;
  size_t written = 0;
  size_t consumed = 0;
  bool jumped = false;
  int jumps = 0;
  // A pointer must point before the lowest position read so far, so every
  // jump moves strictly backwards.
  size_t floor = offset;
  buffer[0] = '\0';
  for (;;) {
    if (at >= n) return bad_name("label past the message end");
    uint8_t length = message[at];
    if ((length & 0xC0) == 0xC0) {
      if (at + 1 >= n) return bad_name("pointer past the message end");
      size_t target = size_t(get16(message + at) & 0x3FFF);
      // Lowering floor at each jump is what breaks rings: a name at 16 that jumps to 12 and there
      // meets a pointer back to 16 fails, as 16 is not below 12.
      if (target >= floor || ++jumps > kMaxJumps) return bad_name("compression pointer loop");
      // Fixed at the first jump, because the caller's next field follows that pointer wherever the
      // name continues. "www" and a pointer take 4 + 2 = 6 bytes.
      if (!jumped) consumed = at + 2 - offset;
      jumped = true;
      floor = target;
      at = target;
      continue;
    }
    // With 0x40 and 0x80 refused as well, length is at most 63 from here on.
    if (length & 0xC0) return bad_name("unknown label type");
    if (length == 0) {
      if (!jumped) consumed = at + 1 - offset;
      break;
    }
    if (at + 1 + length > n) return bad_name("label past the message end");
    // The extra 1 is the dot. Text of at most 255 bytes leaves room for the closing NUL in the 256
    // bytes of DNS_NAME_SIZE.
    if (written + length + 1 > 255) return bad_name("name longer than 255 bytes");
    // A NUL would end the C string early, so callers would compare a shorter name than the message
    // holds.
    if (memchr(message + at + 1, '\0', length)) return bad_name("NUL in a label");
    memcpy(buffer + written, message + at + 1, length);
    written += length;
    buffer[written++] = '.';
    at += 1 + length;
  }
  if (written == 0) buffer[written++] = '.';
  buffer[written] = '\0';
  *consumed_out = consumed;
  return 0;
}

int dns_read_question(const uint8_t *message, size_t n, size_t offset, DnsQuestion *question,
                      size_t *consumed_out) {
  size_t used = 0;
  if (int rc = dns_read_name(message, n, offset, question->name, &used)) return rc;
  if (offset + used + 4 > n) return bad_name("question past the message end");
  question->type = get16(message + offset + used);
  question->klass = get16(message + offset + used + 2);
  *consumed_out = used + 4;
  return 0;
}

int dns_read_rr(const uint8_t *message, size_t n, size_t offset, DnsRecord *record,
                size_t *consumed_out) {
  size_t used = 0;
  if (int rc = dns_read_name(message, n, offset, record->name, &used)) return rc;
  size_t fixed = offset + used;
  // The fixed part is type 2, class 2, TTL 4 and RDLENGTH 2 bytes; it must be inside the message
  // before any of it is read.
  if (fixed + 10 > n) return bad_name("record past the message end");
  record->type = get16(message + fixed);
  record->klass = get16(message + fixed + 2);
  record->ttl = get32(message + fixed + 4);
  record->rdlength = get16(message + fixed + 8);
  // Kept as an offset into the whole message, so that a compressed name inside RDATA can still be
  // read with dns_read_name.
  record->rdata = fixed + 10;
  if (record->rdata + record->rdlength > n) return bad_name("record data past the message end");
  *consumed_out = used + 10 + record->rdlength;
  return 0;
}

bool dns_name_equal(const char *a, const char *b) {
  size_t na = bare_length(a), nb = bare_length(b);
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

bool dns_name_in_zone(const char *name, const char *zone) {
  size_t nn = bare_length(name), nz = bare_length(zone);
  if (nz == 0) return true;  // the root
  if (nz > nn) return false;
  const char *tail = name + nn - nz;
  // The match must begin at a label: "badexample.com" ends in "example.com" but has a "d" before
  // it. With equal lengths tail is name itself, so the length test must come first to keep
  // tail[-1] inside the string.
  if (nz < nn && tail[-1] != '.') return false;
  for (size_t i = 0; i < nz; ++i)
    if (tolower(static_cast<unsigned char>(tail[i])) != tolower(static_cast<unsigned char>(zone[i])))
      return false;
  return true;
}
