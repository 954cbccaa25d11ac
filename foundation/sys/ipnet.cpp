// IPv4 networks, network lists and dotted-quad parsing. Address numbers are
// in network byte order: octet i of an address is byte i of the number.
#include "foundation/sys/ipnet.h"

#include "foundation/sys/sys_x_sock.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Reads the number's bytes in memory order, which gives the octets in written order on any
// machine.
uint8_t octet(uint32_t number, int i) { return reinterpret_cast<const uint8_t *>(&number)[i]; }

// Address number of a dotted quad; false for anything Sys_x_InetAddr rejects.
bool parse_number(const char *text, uint32_t *out) {
  uint32_t v = Sys_x_InetAddr(text);
  if (v == 0xFFFFFFFFu) return false;
  *out = v;
  return true;
}

}  // namespace

int ipnet_parse(const char *const *parts, int part_count, IpNet *net) {
  if (!parts || part_count < 1 || !net) return -1;
  // The preset mask of all ones makes a single part a host net. Both values are parsed into
  // locals, so net keeps its old content when either part is bad.
  uint32_t address = 0, mask = 0xFFFFFFFFu;
  if (!parse_number(parts[0], &address)) return -1;
  if (part_count >= 2 && !parse_number(parts[1], &mask)) return -1;
  net->address = address;
  net->mask = mask;
  return 0;
}

int ipnet_make(uint32_t address_number, const char *mask_text, IpNet *net) {
  uint32_t mask = 0;
  // Failure is 1 here but -1 in ipnet_parse, so callers cannot share one test for a negative
  // result.
  if (!mask_text || !net || !parse_number(mask_text, &mask)) return 1;
  net->address = address_number;
  net->mask = mask;
  return 0;
}

char *ipnet_format(char *buffer, size_t size, const IpNet *net) {
  // The longest result, two quads of 15 characters and a slash, takes 32 bytes with its
  // terminator; a smaller buffer cuts the text.
  uint32_t a = net->address, m = net->mask;
  if (m == 0xFFFFFFFFu)
    snprintf(buffer, size, "%d.%d.%d.%d", octet(a, 0), octet(a, 1), octet(a, 2), octet(a, 3));
  else
    snprintf(buffer, size, "%d.%d.%d.%d/%d.%d.%d.%d", octet(a, 0), octet(a, 1), octet(a, 2),
             octet(a, 3), octet(m, 0), octet(m, 1), octet(m, 2), octet(m, 3));
  return buffer;
}

bool ipnet_contains(const IpNet *net, uint32_t address_number) {
  return (address_number & net->mask) == (net->address & net->mask);
}

int ipnet_list_match(const char *list_text, uint32_t address_number) {
  if (!list_text) return 1;
  std::string list(list_text);
  size_t start = 0;
  // On the last entry end is the list's size, so start becomes one more than that and the loop
  // stops.
  while (start <= list.size()) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    std::string entry = list.substr(start, end - start);
    std::string address = entry, mask;
    size_t slash = entry.find('/');
    if (slash != std::string::npos) {
      address = entry.substr(0, slash);
      mask = entry.substr(slash + 1);
      size_t more = mask.find('/');
      // Anything from a second slash on is dropped, so "a/m/x" is read as "a/m".
      if (more != std::string::npos) mask.resize(more);
    }
    const char *parts[2] = {address.c_str(), mask.c_str()};
    IpNet net;
    // An entry that does not parse is passed over and the search goes on with the next one.
    if (ipnet_parse(parts, slash != std::string::npos ? 2 : 1, &net) == 0 &&
        ipnet_contains(&net, address_number))
      return 1;
    start = end + 1;
  }
  return 0;
}

// Signs and blanks are not digits: "-1" returns 0 and stores 0. The count tells such input from a
// real "0", which returns 1.
int str_parse_uint(const char *text, unsigned *value) {
  int digits = 0;
  unsigned v = 0;
  if (text) {
    for (; text[digits] >= '0' && text[digits] <= '9'; ++digits) {
      unsigned next = v * 10 + unsigned(text[digits] - '0');
      v = next < v ? ~0u : next;  // saturate instead of wrapping
    }
  }
  if (value) *value = v;
  return digits;
}

int ip_parse_quad(const char *text, uint8_t octets_out[4]) {
  if (!text) return 0;
  int pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text[pos] != '.') return 0;
      ++pos;
    }
    unsigned v = 0;
    int digits = str_parse_uint(text + pos, &v);
    // octets_out may already hold the earlier parts when a later one fails, so it counts only when
    // the result is not 0.
    if (digits < 1 || v > 255) return 0;
    octets_out[part] = uint8_t(v);
    pos += digits;
  }
  return pos;
}

const char *ip_is_dotted_quad(const char *text) {
  uint8_t octets[4];
  int n = ip_parse_quad(text, octets);
  return n > 0 && n < 16 && text[n] == '\0' ? text : nullptr;
}
