// What the files of the filter engine share among themselves.
#pragma once

#include "filtering/rules/filter_engine.h"

#include <string>

struct UserInfo;

// The first envelope sender, "" when none.
const char *filter_first_sender(const SpoolMessage *message);
// The address a run acts for: the account on the receiving side, else the
// first recipient ("" when none). Replies come from it and forwarded copies
// of the receiving side are sent by it.
std::string filter_own_address(const SpoolMessage *message, const UserInfo *user, int send);
// The part after the last "@", "" without one.
std::string filter_domain_of(const std::string &address);
// True for one address text that can stand in an envelope line: not empty,
// no blank, TAB, CR, LF, "<" or ">".
bool filter_address_ok(const std::string &address);
// The header's value, "" when absent.
std::string filter_header(const SpoolMessage *message, const char *name);
