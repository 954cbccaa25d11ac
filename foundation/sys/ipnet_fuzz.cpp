// Fuzz target for the address texts that come from outside: network lists
// (configuration, CTRL_ALLOW_IP), dotted quads and host:port texts. Besides
// memory safety it checks that a parsed quad agrees with Sys_x_InetAddr and
// that a host net always contains its own address.
#include "foundation/sys/ipnet.h"

#include "foundation/sys/net.h"
#include "foundation/sys/sys_x_sock.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.substr(0, text.find('\0'));
  const char *c = text.c_str();

  ipnet_list_match(c, 0x0100007Fu);

  uint8_t octets[4];
  int parsed = ip_parse_quad(c, octets);
  if (parsed < 0 || size_t(parsed) > text.size()) std::abort();
  if (parsed > 0 && size_t(parsed) == text.size()) {
    uint32_t number;
    memcpy(&number, octets, 4);
    uint32_t inet = Sys_x_InetAddr(c);
    if (inet != 0xFFFFFFFFu && inet != number) std::abort();
  }
  const char *quad = ip_is_dotted_quad(c);
  if (quad && (quad != c || size_t(parsed) != text.size())) std::abort();

  const char *parts[1] = {c};
  IpNet net;
  if (ipnet_parse(parts, 1, &net) == 0 && !ipnet_contains(&net, net.address)) std::abort();

  char host[32];
  int port = -1;
  if (net_parse_host_port(c, host, sizeof host, &port, 25) == 0 && strlen(host) >= sizeof host)
    std::abort();
  return 0;
}
