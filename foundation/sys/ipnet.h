// IPv4 networks ({address, mask}), network lists ("a.b.c.d/m.m.m.m;...") and
// dotted-quad parsing.
#pragma once

#include <cstddef>
#include <cstdint>

// Address and mask, both address numbers (network byte order, first octet in
// the lowest byte). A single host has the mask 255.255.255.255.
struct IpNet {
  uint32_t address;
  uint32_t mask;
};

// From an address optionally followed by a mask: one part gives the host
// net, two parts address and dotted mask. -1 when a part is not a valid
// dotted quad (255.255.255.255 included: it cannot be told from an error).
int ipnet_parse(const char *const *parts, int part_count, IpNet *net);
// Net of address_number with the dotted mask_text: 1 for missing input or a
// bad mask, else 0.
int ipnet_make(uint32_t address_number, const char *mask_text, IpNet *net);
// "a.b.c.d" for a host net, else "a.b.c.d/m.m.m.m"; returns buffer.
char *ipnet_format(char *buffer, size_t size, const IpNet *net);
// True when address_number lies in net.
bool ipnet_contains(const IpNet *net, uint32_t address_number);
// The list is split at ";" and each entry at "/": 1 as soon as an entry
// parses and contains the address, 1 also for a null list, else 0.
int ipnet_list_match(const char *list_text, uint32_t address_number);

// Reads leading decimal digits into *value; the number of digits (0: none).
int str_parse_uint(const char *text, unsigned *value);
// Four decimal parts of at least one digit, each at most 255, separated by
// single dots, into octets_out; the characters parsed, 0 when invalid. Text
// after the fourth part is not examined.
int ip_parse_quad(const char *text, uint8_t octets_out[4]);
// text itself when the whole text is a quad of fewer than 16 characters,
// else null: "1.0.0.127.rbl.example" is a name, not an address.
const char *ip_is_dotted_quad(const char *text);
