// What the string-array and argument code share: building a StrArray from
// strings collected one by one.
#pragma once

#include "foundation/text/strarr.h"

#include <vector>

// Appends s; on allocation failure frees s and returns false.
bool strarr_push(std::vector<char *> &strings, char *s);
// A new array holding the strings, which it takes over; on failure they are
// freed and the result is null.
StrArray strarr_from(std::vector<char *> &strings);
