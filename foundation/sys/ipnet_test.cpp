/*
 * Pins down the results that callers of the ipnet functions depend on, from whole lists down to
 * single numbers. Addresses go in as the numbers Sys_x_InetAddr gives, and nets are checked by
 * mask, by formatted text and by containment. The return codes differ between functions: list
 * matching gives 1 or 0, net parsing 0 or -1, and the quad and number parsers a count of
 * characters.
 */
#include "foundation/sys/ipnet.h"

#include "foundation/sys/sys_x_sock.h"

#include <gtest/gtest.h>

namespace {

uint32_t ip(const char *text) { return Sys_x_InetAddr(text); }

TEST(IpNet, ListMatch) {
  struct Case {
    const char *list;
    const char *address;
    int expected;
  } cases[] = {
      {"10.0.0.0/255.0.0.0;192.168.1.5", "10.1.2.3", 1},
      {"10.0.0.0/255.0.0.0;192.168.1.5", "192.168.1.5", 1},
      {"10.0.0.0/255.0.0.0;192.168.1.5", "192.168.1.6", 0},
      {"10.0.0.0/255.0.0.0;192.168.1.5", "11.0.0.1", 0},
      // The host mask written out cannot be told from a parse error.
      {"192.168.1.5/255.255.255.255", "192.168.1.5", 0},
      {"bogus;172.16.0.0/255.240.0.0", "172.31.255.1", 1},
      {"172.16.0.0/255.240.0.0", "172.32.0.1", 0},
      {"", "1.2.3.4", 0},
      {";;", "1.2.3.4", 0},
      {"0.0.0.0/0.0.0.0", "8.8.8.8", 1},
  };
  for (const Case &c : cases)
    EXPECT_EQ(ipnet_list_match(c.list, ip(c.address)), c.expected) << c.list << " " << c.address;
  // A null list matches the address, while the empty list in the table matches nothing.
  EXPECT_EQ(ipnet_list_match(nullptr, ip("1.2.3.4")), 1);
}

TEST(IpNet, ParseMakeFormat) {
  // One part without a mask becomes a host net: the mask is all ones and the formatted text leaves
  // it out.
  const char *host[] = {"192.168.1.5"};
  IpNet net{};
  ASSERT_EQ(ipnet_parse(host, 1, &net), 0);
  EXPECT_EQ(net.mask, 0xFFFFFFFFu);
  char text[40];
  EXPECT_STREQ(ipnet_format(text, sizeof text, &net), "192.168.1.5");

  const char *masked[] = {"10.0.0.0", "255.0.0.0"};
  ASSERT_EQ(ipnet_parse(masked, 2, &net), 0);
  EXPECT_STREQ(ipnet_format(text, sizeof text, &net), "10.0.0.0/255.0.0.0");
  EXPECT_TRUE(ipnet_contains(&net, ip("10.200.0.1")));
  EXPECT_FALSE(ipnet_contains(&net, ip("9.255.255.255")));

  const char *bad[] = {"10.0.0", "255.0.0.0"};
  EXPECT_EQ(ipnet_parse(bad, 2, &net), -1);
  const char *bad_mask[] = {"10.0.0.0", "255.0.0.x"};
  EXPECT_EQ(ipnet_parse(bad_mask, 2, &net), -1);

  // Unlike ipnet_parse, which answers -1 for a bad mask text, ipnet_make answers 1 for a null or
  // unreadable one.
  EXPECT_EQ(ipnet_make(ip("10.0.0.0"), "255.255.0.0", &net), 0);
  EXPECT_EQ(net.mask, ip("255.255.0.0"));
  EXPECT_EQ(ipnet_make(ip("10.0.0.0"), nullptr, &net), 1);
  EXPECT_EQ(ipnet_make(ip("10.0.0.0"), "junk", &net), 1);
}

TEST(IpNet, DottedQuads) {
  struct Case {
    const char *text;
    int parsed;  // characters parsed, 0 invalid
  } cases[] = {
      {"1.2.3.4", 7},        {"255.255.255.255", 15}, {"0.0.0.0", 7},   {"256.1.1.1", 0},
      {"1.2.3", 0},          {"1..2.3", 0},           {"1.2.3.4x", 7},  {"1.2.3.4.5", 7},
      {"001.002.003.004", 15}, {"", 0},               {".1.2.3", 0},    {"1.2.3.999", 0},
  };
  for (const Case &c : cases) {
    uint8_t octets[4] = {};
    EXPECT_EQ(ip_parse_quad(c.text, octets), c.parsed) << c.text;
  }
  uint8_t octets[4];
  ASSERT_EQ(ip_parse_quad("10.20.30.40", octets), 11);
  EXPECT_EQ(octets[0], 10);
  EXPECT_EQ(octets[3], 40);

  const char *quad = "1.2.3.4";
  EXPECT_EQ(ip_is_dotted_quad(quad), quad);
  EXPECT_EQ(ip_is_dotted_quad("256.1.1.1"), nullptr);
  EXPECT_EQ(ip_is_dotted_quad("1.2.3"), nullptr);
  EXPECT_EQ(ip_is_dotted_quad("0001.0002.0003.0004"), nullptr);  // 19 characters
  // A name that begins like an address (a DNS list name) is no address.
  EXPECT_EQ(ip_is_dotted_quad("1.0.0.127.rbl.test"), nullptr);
  EXPECT_EQ(ip_is_dotted_quad("1.2.3.4 "), nullptr);
  EXPECT_EQ(ip_is_dotted_quad(nullptr), nullptr);

  unsigned v = 7;
  EXPECT_EQ(str_parse_uint("2525rest", &v), 4);
  EXPECT_EQ(v, 2525u);
  EXPECT_EQ(str_parse_uint("x1", &v), 0);
  EXPECT_EQ(v, 0u);
  // All 20 digits are consumed although the value no longer fits, so a caller still steps past the
  // whole number.
  EXPECT_EQ(str_parse_uint("99999999999999999999", &v), 20);
  EXPECT_EQ(v, ~0u);  // saturates
}

}  // namespace
