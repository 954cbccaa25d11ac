// Test fake of the score lists: a BlackList of "kind value" lines ("ip",
// "address", "domain"), values compared whole and ignoring case, and the
// three match functions of ScoreListOps over it.
#pragma once

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/sys/sys_x_sock.h"
#include "foundation/text/str.h"
#include "transport/deliver/scorelist_ops.h"

struct BlackList {
  std::map<std::string, std::vector<std::string>> rules;
};

// A new list of the text's lines (delete it).
inline BlackList *scorelist_fake_parse(const std::string &text) {
  auto *list = new BlackList;
  std::istringstream in(text);
  std::string kind, value;
  while (in >> kind >> value) list->rules[kind].push_back(value);
  return list;
}

inline bool scorelist_fake_has(const BlackList *list, const char *kind, const std::string &text) {
  auto it = list->rules.find(kind);
  if (it == list->rules.end()) return false;
  for (const std::string &v : it->second)
    if (!str_compare_nocase(v.c_str(), text.c_str())) return true;
  return false;
}

inline bool scorelist_fake_match_ip(const BlackList *list, uint32_t ip) {
  char text[SYS_ADDR_TEXT_SIZE];
  return scorelist_fake_has(list, "ip", Sys_x_IpToText(ip, text));
}
inline bool scorelist_fake_match_address(const BlackList *list, const char *text) {
  return scorelist_fake_has(list, "address", text);
}
inline bool scorelist_fake_match_domain(const BlackList *list, const char *text) {
  return scorelist_fake_has(list, "domain", text);
}
