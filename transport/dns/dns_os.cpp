// Asking the operating system's resolver before our own (PRIORITY_OS_DNS):
// A records through getaddrinfo, so the hosts file answers too; MX records
// through res_query. The name has passed dns_name_valid before it gets here,
// and a raw reply passes the same checks as one of our own exchanges: it
// must answer the question asked (QR, one question of this name, type and
// class), and dns_decode reads only records of that type owned by the name
// or its CNAME chain, with the host-name check on every name and the TTL cap.
#include "transport/dns/dns_private.h"

#include "foundation/sys/err.h"
#include "foundation/sys/ipnet.h"
#include "foundation/sys/net.h"
#include "foundation/sys/sys_x.h"
#include "transport/dns/dns_msg.h"

#include <cstring>
#include <string>

namespace {

// Room for a reply of the system resolver (it retries over TCP itself).
constexpr int kReplyRoom = 65535;

char *copy_text(const std::string &text) {
  auto *p = static_cast<char *>(Sys_x_Alloc(text.size() + 1));
  if (p) memcpy(p, text.data(), text.size());
  return p;
}

bool answers_question(const uint8_t *reply, size_t n, const char *name, int type) {
  DnsHeader header;
  if (!dns_read_header(reply, n, &header)) return false;
  if (!(header.flags & DNS_FLAG_QR) || header.qdcount != 1) return false;
  DnsQuestion q;
  size_t used;
  if (dns_read_question(reply, n, DNS_HEADER_SIZE, &q, &used) != 0) return false;
  return q.type == type && q.klass == 1 && dns_name_equal(q.name, name);
}

int os_mx(const char *name, char **text_out) {
  std::string room(size_t(kReplyRoom), '\0');
  auto *reply = reinterpret_cast<uint8_t *>(room.data());
  int n = dns_ops().os_query(name, DNS_TYPE_MX, reply, kReplyRoom);
  if (n < 0) return n;
  if (!answers_question(reply, size_t(n), name, DNS_TYPE_MX))
    return err_fail(ERR_BAD_DNS_RESPONSE, "system resolver: reply to another question");
  DnsAnswer answer;
  if (int rc = dns_decode(reply, size_t(n), name, DNS_TYPE_MX, &answer)) return rc;
  *text_out = copy_text(answer.text);
  return *text_out ? 0 : err_fail(ERR_MEMORY, name);
}

// The system's ", " separated addresses in the resolver's A form
// (","-joined dotted quads); anything else in the text is refused.
int os_a(const char *name, char **text_out) {
  char *found = nullptr;
  if (int rc = dns_ops().os_lookup_a(name, &found)) return rc;
  std::string text, item;
  bool ok = true;
  for (const char *p = found;; ++p) {
    if (*p && *p != ',' && *p != ' ') {
      item += *p;
      continue;
    }
    if (!item.empty()) {
      ok = ok && ip_is_dotted_quad(item.c_str());
      if (!text.empty()) text += ',';
      text += item;
      item.clear();
    }
    if (!*p) break;
  }
  Sys_x_Free(found);
  if (!ok || text.empty()) return err_fail(ERR_BAD_DNS_RESPONSE, "system resolver: no address");
  *text_out = copy_text(text);
  return *text_out ? 0 : err_fail(ERR_MEMORY, name);
}

}  // namespace

int dns_os_lookup(const char *name, int type, char **text_out) {
  *text_out = nullptr;
  if (!dns_name_valid(name)) return err_fail(ERR_DNS_NAME_RECORD, name);
  return type == DNS_TYPE_A ? os_a(name, text_out) : os_mx(name, text_out);
}
