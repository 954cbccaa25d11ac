// What the spool message files share among themselves.
#pragma once

#include "foundation/sys/sys_x_file.h"
#include "foundation/text/strarr.h"

#include <string>

// Splits text at every ";" keeping empty fields (a head line's blank domain
// must not shift the fields after it). New array, or null when memory runs
// out.
StrArray spoolmsg_split_fields(const char *text);
// Reads one whole line through its LF into out, CR and LF removed. False at
// the end of the file with nothing read.
bool spoolmsg_read_line(BufFile *file, std::string &out);
