// Decoding a reply into the resolver's text forms.
//
// Only records of the asked type and class IN are read, and only those owned
// by the asked name or by a name of the CNAME chain that starts at it inside
// the answer section (bounded); a name read from a record must pass the
// host-name check before it enters a text, so a reply cannot smuggle list
// separators or line breaks into an MX text or a cache file. Referral data
// (authority NS records and glue) is kept for iteration, glue only for names
// inside the referred zone.
#include "transport/dns/dns_private.h"

#include "foundation/sys/err.h"
#include "transport/dns/dns_msg.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

uint16_t get16(const uint8_t *p) { return uint16_t((p[0] << 8) | p[1]); }

struct Section {
  std::vector<DnsRecord> answer, authority, additional;
};

int read_sections(const uint8_t *m, size_t n, const DnsHeader &header, Section *out) {
  size_t at = DNS_HEADER_SIZE;
  for (int i = 0; i < header.qdcount; ++i) {
    DnsQuestion q;
    size_t used;
    if (int rc = dns_read_question(m, n, at, &q, &used)) return rc;
    at += used;
  }
  std::vector<DnsRecord> *lists[] = {&out->answer, &out->authority, &out->additional};
  int counts[] = {header.ancount, header.nscount, header.arcount};
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < counts[s]; ++i) {
      DnsRecord r;
      size_t used;
      if (int rc = dns_read_rr(m, n, at, &r, &used)) return rc;
      at += used;
      if (r.klass == 1) lists[s]->push_back(r);
    }
  }
  return 0;
}

// A name in RDATA at offset that stays inside the record and is a host name.
bool rdata_name(const uint8_t *m, size_t n, const DnsRecord &r, size_t offset, char *name) {
  size_t used;
  if (offset >= r.rdata + r.rdlength) return false;
  if (dns_read_name(m, n, offset, name, &used) != 0) return false;
  if (offset + used > r.rdata + r.rdlength) return false;
  return dns_name_valid(name);
}

// Appends the text form of one record; false when it is not usable.
bool append_record(const uint8_t *m, size_t n, const DnsRecord &r, int type, std::string *text) {
  char name[DNS_NAME_SIZE];
  char item[DNS_NAME_SIZE + 16];
  const uint8_t *d = m + r.rdata;
  switch (type) {
    case DNS_TYPE_A:
      if (r.rdlength != 4) return false;
      snprintf(item, sizeof item, "%d.%d.%d.%d", d[0], d[1], d[2], d[3]);
      if (!text->empty()) *text += ',';
      *text += item;
      return true;
    case DNS_TYPE_MX:
      if (r.rdlength < 3 || !rdata_name(m, n, r, r.rdata + 2, name)) return false;
      snprintf(item, sizeof item, "%d:%s", get16(d), name);
      if (!text->empty()) *text += ',';
      *text += item;
      return true;
    case DNS_TYPE_TXT: {
      if (r.rdlength < 1 || d[0] + 1u > r.rdlength) return false;
      // Control bytes become blanks: the text goes into log lines.
      for (int i = 1; i <= d[0]; ++i) *text += d[i] < 0x20 || d[i] == 0x7F ? ' ' : char(d[i]);
      return true;
    }
    case DNS_TYPE_PTR:
      if (!rdata_name(m, n, r, r.rdata, name)) return false;
      *text += name;
      return true;
    case DNS_TYPE_NS:
      if (!rdata_name(m, n, r, r.rdata, name)) return false;
      *text += name;
      *text += '\n';
      return true;
    default:
      return false;
  }
}

void use_ttl(DnsAnswer *answer, uint32_t ttl) {
  if (ttl > DNS_TTL_MAX) ttl = DNS_TTL_MAX;
  if (answer->count == 0 || ttl < answer->ttl) answer->ttl = ttl;
}

// The referral of an answerless reply: the deepest zone named by authority
// NS records that holds the asked name, its servers and their glue.
void read_referral(const uint8_t *m, size_t n, const Section &s, const char *name,
                   DnsAnswer *answer) {
  std::string zone;
  for (const DnsRecord &r : s.authority) {
    if (r.type != DNS_TYPE_NS || !dns_name_in_zone(name, r.name)) continue;
    if (zone.empty() || (dns_name_in_zone(r.name, zone.c_str()) && !dns_name_equal(r.name, zone.c_str())))
      zone = r.name;
  }
  if (zone.empty()) return;
  char host[DNS_NAME_SIZE];
  for (const DnsRecord &r : s.authority) {
    if (r.type != DNS_TYPE_NS || !dns_name_equal(r.name, zone.c_str())) continue;
    if (!rdata_name(m, n, r, r.rdata, host)) continue;
    answer->referral_ns += host;
    answer->referral_ns += '\n';
  }
  for (const DnsRecord &r : s.additional) {
    if (r.type != DNS_TYPE_A || r.rdlength != 4) continue;
    if (!dns_name_in_zone(r.name, zone.c_str())) continue;  // glue only inside the zone
    if (('\n' + answer->referral_ns).find('\n' + std::string(r.name) + '\n') == std::string::npos)
      continue;
    const uint8_t *d = m + r.rdata;
    char line[DNS_NAME_SIZE + 24];
    snprintf(line, sizeof line, "%s %d.%d.%d.%d\n", r.name, d[0], d[1], d[2], d[3]);
    answer->referral_glue += line;
  }
  answer->referral_zone = zone;
}

}  // namespace

int dns_decode(const uint8_t *reply, size_t n, const char *name, int type, DnsAnswer *answer) {
  *answer = DnsAnswer{};
  DnsHeader header;
  if (!dns_read_header(reply, n, &header)) return err_fail(ERR_BAD_DNS_RESPONSE, "short reply");
  int rcode = header.flags & 0x0F;
  answer->authoritative = (header.flags & DNS_FLAG_AA) != 0;
  if (rcode == DNS_RCODE_NXDOMAIN) return err_fail(ERR_DNS_EMPTY_RESPONSE, "NXDOMAIN");
  if (rcode != DNS_RCODE_NOERROR) {
    char info[32];
    snprintf(info, sizeof info, "RCODE %d", rcode);
    return err_fail(ERR_BAD_DNS_RESPONSE, info);
  }
  Section s;
  if (int rc = read_sections(reply, n, header, &s)) return rc;

  // The CNAME chain from the asked name, inside the answer section.
  std::vector<std::string> owners{name};
  for (int hop = 0;; ++hop) {
    const DnsRecord *next = nullptr;
    for (const DnsRecord &r : s.answer)
      if (r.type == DNS_TYPE_CNAME && dns_name_equal(r.name, owners.back().c_str())) next = &r;
    if (!next || type == DNS_TYPE_CNAME) break;
    if (hop == DNS_MAX_CNAME) return err_fail(ERR_BAD_DNS_RESPONSE, "CNAME chain too long");
    char target[DNS_NAME_SIZE];
    if (!rdata_name(reply, n, *next, next->rdata, target))
      return err_fail(ERR_BAD_DNS_RESPONSE, "bad CNAME");
    for (const std::string &seen : owners)
      if (dns_name_equal(seen.c_str(), target)) return err_fail(ERR_BAD_DNS_RESPONSE, "CNAME loop");
    use_ttl(answer, next->ttl);
    owners.push_back(target);
  }
  uint32_t chain_ttl = answer->ttl;
  bool chained = owners.size() > 1;
  answer->count = 0;

  auto owned = [&](const DnsRecord &r) {
    for (const std::string &o : owners)
      if (dns_name_equal(r.name, o.c_str())) return true;
    return false;
  };
  for (const DnsRecord &r : s.answer) {
    if (r.type != type || !owned(r)) continue;
    if (append_record(reply, n, r, type, &answer->text)) {
      use_ttl(answer, r.ttl);
      answer->count++;
    }
  }
  if (type == DNS_TYPE_NS) {
    for (const DnsRecord &r : s.authority) {
      if (r.type != DNS_TYPE_NS || !owned(r)) continue;
      if (append_record(reply, n, r, type, &answer->text)) {
        use_ttl(answer, r.ttl);
        answer->count++;
      }
    }
  }
  if (answer->count > 0) {
    if (chained && chain_ttl < answer->ttl) answer->ttl = chain_ttl;
    return 0;
  }
  answer->text.clear();
  if (chained) answer->cname = owners.back();
  else if (s.answer.empty()) read_referral(reply, n, s, name, answer);
  return err_fail(ERR_DNS_EMPTY_RESPONSE, "no records");
}
