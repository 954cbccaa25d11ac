// The one check every name from outside passes before it becomes part of a
// path: user, domain, folder and group names from the protocols and from
// rule files. A refused name is treated by the callers as "not found".
#pragma once

#include <cstddef>

// Longest name accepted (a domain name is at most 253 characters).
inline constexpr size_t SAFE_NAME_MAX = 255;

// True when name is non-null, not empty, not "." or "..", at most
// SAFE_NAME_MAX bytes, and holds no '/', '\\' or control character
// (bytes below 0x20 and 0x7F).
bool safe_name_ok(const char *name);
