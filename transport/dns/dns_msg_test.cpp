// The message layer: host-name check, query layout, and the bounded name
// reader on well-formed and hostile messages.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "foundation/sys/err.h"
#include "transport/dns/dns.h"
#include "transport/dns/dns_msg.h"
#include "transport/dns/dns_testing.h"

using namespace dnstest;

TEST(DnsName, HostNameCheck) {
  const std::string l63(63, 'a'), l64(64, 'a');
  // Three labels of 63 with their dots make 192, and 61 more make 253. Adding "c" gives a last
  // label of 62, still allowed, so that case fails on the total length alone.
  std::string long253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');  // 253
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"example.com", true},        {"example.com.", true},      {"mx-1.a_b.example", true},
      {"4.3.2.1.in-addr.arpa", true}, {l63 + ".x", true},        {long253, true},
      {long253 + "c", false},       {l64 + ".x", false},         {"", false},
      {".", false},                 {"a..b", false},             {".a", false},
      {"a/b", false},               {"..", false},               {"a\\b", false},
      {"a b", false},               {"a,b", false},              {"a\nb", false},
      {"a.b..", false},
  };
  for (const Case &c : cases) EXPECT_EQ(dns_name_valid(c.name.c_str()), c.valid) << c.name;
}

TEST(DnsQuery, LayoutAndRandomIds) {
  uint8_t q[DNS_QUERY_SIZE];
  int length = 0;
  uint16_t id = 0;
  ASSERT_EQ(dns_build_query(0, DNS_TYPE_MX, "Example.COM", true, q, &length, &id), 0);
  std::string bytes(reinterpret_cast<char *>(q), size_t(length));
  // The random id in the first two bytes is skipped. The rest of the header is RD set, QDCOUNT 1
  // and three zero counts; the explicit 10 keeps the literal from ending at its first NUL. The
  // name keeps its upper-case letters.
  EXPECT_EQ(bytes.substr(2), std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10) +
                                 wire_name("Example.COM") + u16(15) + u16(1));
  EXPECT_EQ(id, uint16_t((q[0] << 8) | q[1]));
  ASSERT_EQ(dns_build_query(2, DNS_TYPE_A, "a.b", false, q, &length, &id), 0);
  EXPECT_EQ(q[2], 2 << 3) << "opcode in bits 3 to 6, RD clear";

  std::set<uint16_t> ids;
  for (int i = 0; i < 32; ++i) {
    ASSERT_EQ(dns_build_query(0, DNS_TYPE_A, "a.b", true, q, &length, &id), 0);
    ids.insert(id);
  }
  // More than 24 distinct values out of 32 allows up to 7 repeats, so a chance collision among
  // 65536 ids does not fail the test.
  EXPECT_GT(ids.size(), 24u) << "ids are drawn at random, not counted";

  // The error of dns_build_name must come through unchanged, for a forbidden character here and
  // for an overlong name below.
  EXPECT_EQ(dns_build_query(0, DNS_TYPE_A, "bad/name", true, q, &length, &id),
            ERR_DNS_NAME_RECORD);
  EXPECT_EQ(dns_build_query(0, DNS_TYPE_A, std::string(300, 'a').c_str(), true, q, &length, &id),
            ERR_DNS_NAME_RECORD);
}

TEST(DnsReadName, WellFormedAndHostileMessages) {
  const std::string header(12, '\0');
  // The pointers in the table count from the message start: 0xC00C is offset 12, the whole name,
  // and 0xC014 is offset 20, the length byte of "com" after the 8 bytes of "example".
  const std::string ex = wire_name("example.com");  // at offset 12
  struct Case {
    const char *what;
    std::string message;
    size_t offset;
    int rc;
    std::string name;
    size_t consumed;
  } cases[] = {
      {"plain", header + ex, 12, 0, "example.com.", ex.size()},
      {"root", header + std::string(1, '\0'), 12, 0, ".", 1},
      {"pointer back", header + ex + "\x03www\xC0\x0C", 12 + ex.size(), 0, "www.example.com.", 6},
      {"pointer to a suffix", header + ex + "\xC0\x14", 12 + ex.size(), 0, "com.", 2},
      {"pointer to itself", header + "\xC0\x0C", 12, ERR_DNS_NAME_RECORD, "", 0},
      {"pointer forward", header + "\xC0\x0E" + ex, 12, ERR_DNS_NAME_RECORD, "", 0},
      {"two pointers in a ring", header + "\x01""a\xC0\x10\x01""b\xC0\x0C", 16,
       ERR_DNS_NAME_RECORD, "", 0},
      {"pointer past the end", header + "\xC0\xFF", 12, ERR_DNS_NAME_RECORD, "", 0},
      {"half a pointer", header + "\xC0", 12, ERR_DNS_NAME_RECORD, "", 0},
      {"label past the end", header + "\x09short", 12, ERR_DNS_NAME_RECORD, "", 0},
      {"no final zero", header + "\x03www", 12, ERR_DNS_NAME_RECORD, "", 0},
      {"extended label type", header + "\x41x", 12, ERR_DNS_NAME_RECORD, "", 0},
      {"NUL inside a label", header + std::string("\x03" "a\0b\0", 5), 12, ERR_DNS_NAME_RECORD,
       "", 0},
  };
  for (const Case &c : cases) {
    char name[DNS_NAME_SIZE];
    size_t consumed = 0;
    const auto *m = reinterpret_cast<const uint8_t *>(c.message.data());
    EXPECT_EQ(dns_read_name(m, c.message.size(), c.offset, name, &consumed), c.rc) << c.what;
    // Name and length are compared on success only; a failed read leaves consumed unset and may
    // leave part of a name in the buffer.
    if (c.rc == 0) {
      EXPECT_EQ(std::string(name), c.name) << c.what;
      EXPECT_EQ(consumed, c.consumed) << c.what;
    }
  }
}

TEST(DnsReadName, LengthLimitAlsoAcrossPointers) {
  // 4 labels of 63 bytes make 256 bytes of text: one too many.
  std::string labels;
  // Each round adds 64 bytes, the length byte and 63 equal letters, which become 64 characters of
  // text with the dot.
  for (int i = 0; i < 4; ++i) labels += char(63) + std::string(63, 'a' + i);
  std::string m = std::string(12, '\0') + labels + '\0';
  char name[DNS_NAME_SIZE];
  size_t used;
  EXPECT_EQ(dns_read_name(reinterpret_cast<const uint8_t *>(m.data()), m.size(), 12, name, &used),
            ERR_DNS_NAME_RECORD);
  // Three labels, then a pointer to a fourth stored earlier: also too long.
  std::string early = char(63) + std::string(63, 'z') + '\0';
  // Three labels give 192 characters, within the limit. The pointer leads to offset 12, where
  // early starts, and its 64 more make 256, so the limit has to count text from before and after a
  // jump together.
  std::string three = labels.substr(0, 3 * 64);
  m = std::string(12, '\0') + early + three + "\xC0\x0C";
  EXPECT_EQ(dns_read_name(reinterpret_cast<const uint8_t *>(m.data()), m.size(), 12 + early.size(),
                          name, &used),
            ERR_DNS_NAME_RECORD);
}

TEST(DnsReadRr, RecordDataMustStayInsideTheMessage) {
  // The record takes 5 bytes of name, 10 of fixed fields and 4 of address, 19 in all, which is
  // what used must report.
  std::string rr = wire_name("a.b") + u16(1) + u16(1) + u32(60) + u16(4) + a_data(1, 2, 3, 4);
  std::string m = std::string(12, '\0') + rr;
  DnsRecord r;
  size_t used;
  const auto *p = reinterpret_cast<const uint8_t *>(m.data());
  ASSERT_EQ(dns_read_rr(p, m.size(), 12, &r, &used), 0);
  EXPECT_EQ(used, rr.size());
  EXPECT_EQ(r.ttl, 60u);
  EXPECT_EQ(r.rdlength, 4);
  // Passing a smaller size is enough to cut the message. One byte less leaves the name and fixed
  // fields whole, so the RDATA check must refuse it; the next call ends after 9 of the 10 fixed
  // bytes.
  EXPECT_EQ(dns_read_rr(p, m.size() - 1, 12, &r, &used), ERR_DNS_NAME_RECORD);
  EXPECT_EQ(dns_read_rr(p, 12 + wire_name("a.b").size() + 9, 12, &r, &used), ERR_DNS_NAME_RECORD);
}

TEST(DnsNames, EqualityAndZones) {
  EXPECT_TRUE(dns_name_equal("Example.COM.", "example.com"));
  EXPECT_FALSE(dns_name_equal("example.com", "example.co"));
  EXPECT_TRUE(dns_name_in_zone("a.example.com.", "example.com"));
  EXPECT_TRUE(dns_name_in_zone("example.com", "example.com."));
  EXPECT_TRUE(dns_name_in_zone("x.y", "."));
  // A plain suffix match would accept this one; the zone has to start right after a dot.
  EXPECT_FALSE(dns_name_in_zone("badexample.com", "example.com"));
  // Containment goes one way: a parent is not inside its child zone.
  EXPECT_FALSE(dns_name_in_zone("com", "example.com"));
}
