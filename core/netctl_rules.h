// The rule records of network control and their file reader.
#pragma once

#include "foundation/sys/ipnet.h"

#include <string>
#include <vector>

enum NetctlCondType { NETCTL_COND_NONE = -1, NETCTL_COND_FROM = 0, NETCTL_COND_RCPT = 1,
                      NETCTL_COND_FROMDOMAIN = 2, NETCTL_COND_RCPTDOMAIN = 3, NETCTL_COND_IP = 4,
                      NETCTL_COND_ALL = 5 };
enum NetctlActionType { NETCTL_ACTION_NONE = -1, NETCTL_ACTION_FREQ = 0,
                        NETCTL_ACTION_CONCURRENT = 1, NETCTL_ACTION_REJECT = 2 };

// One control element of a rule file.
struct NetctlRule {
  int cond_type = NETCTL_COND_NONE;
  bool include = true;
  int action_type = NETCTL_ACTION_NONE;
  int max_count = -1;
  int period = -1;
  bool enabled = true;
  std::string action_text, value, name;
  IpNet net{};
  bool net_valid = false;
};

// Parses the rule file text into rules (file order). 0, or 1 with the
// parser's error text.
int netctl_rules_parse(const char *xml, std::vector<NetctlRule> *rules, std::string *error);
// Reads a whole file; 0, or 1 when it cannot be read.
int netctl_rules_read_file(const char *path, std::string *text);
