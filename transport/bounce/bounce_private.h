// What the files of the report module share among themselves.
#pragma once

#include "foundation/sys/sys_x.h"
#include "transport/bounce/bounce.h"

#include <memory>
#include <string>

struct BounceTextFree {
  void operator()(char *text) const { Sys_x_Free(text); }
};
using BounceText = std::unique_ptr<char, BounceTextFree>;

// The installed ops (defaults when none were set).
const BounceOps &bounce_ops();

// True when the address can stand in an envelope line and a header: no CR,
// LF, "<" or ">".
bool bounce_address_ok(const char *address);
