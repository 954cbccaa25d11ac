// Test fake of the resolver behind dnsbl: answers from a table of (type,
// name) -> text, every question asked recorded; a name not in the table
// has no records.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "foundation/text/str.h"
#include "transport/dnsbl/dnsbl.h"

using DnsblFakeZone = std::map<std::pair<int, std::string>, std::string>;

inline DnsblFakeZone &dnsbl_fake_zone() {
  static DnsblFakeZone zone;
  return zone;
}
inline std::vector<std::string> &dnsbl_fake_asked() {
  static std::vector<std::string> asked;
  return asked;
}

inline int dnsbl_fake_answer(int type, const char *name, char **text_out) {
  dnsbl_fake_asked().push_back(name);
  auto it = dnsbl_fake_zone().find({type, name});
  if (it == dnsbl_fake_zone().end()) return -201;
  *text_out = str_dup(it->second.c_str());
  return 0;
}

// Installs the fake over zone (copied), with nothing asked yet.
inline void dnsbl_fake_install(const DnsblFakeZone &zone) {
  static const DnsblOps ops = {
      [](const char *name, char **out) { return dnsbl_fake_answer(1, name, out); },
      [](const char *domain, char **out) { return dnsbl_fake_answer(15, domain, out); },
      [](const char *name, int type, char **out) { return dnsbl_fake_answer(type, name, out); },
  };
  dnsbl_fake_zone() = zone;
  dnsbl_fake_asked().clear();
  dnsbl_set_ops(&ops);
}
