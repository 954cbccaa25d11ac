// Fuzz target of the reply decoder: any bytes as a reply to a question of
// each type, and as a name at every offset. Nothing may read outside the
// message, loop, or produce a text that breaks its form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "transport/dns/dns.h"
#include "transport/dns/dns_msg.h"
#include "transport/dns/dns_private.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 65535) return 0;
  for (int type : {DNS_TYPE_A, DNS_TYPE_MX, DNS_TYPE_TXT, DNS_TYPE_PTR, DNS_TYPE_NS}) {
    DnsAnswer answer;
    if (dns_decode(data, size, "example.com", type, &answer) == 0) {
      // The list and cache forms never carry line breaks.
      if (type != DNS_TYPE_NS && answer.text.find('\n') != std::string::npos) abort();
      if (answer.ttl > DNS_TTL_MAX) abort();
    }
  }
  char name[DNS_NAME_SIZE];
  for (size_t offset = 0; offset < size && offset < 512; ++offset) {
    size_t used = 0;
    if (dns_read_name(data, size, offset, name, &used) == 0) {
      if (strlen(name) > 255 || offset + used > size) abort();
    }
  }
  return 0;
}
