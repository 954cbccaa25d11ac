// Envelope addresses: the address list of a MAIL FROM / RCPT TO line and the
// split of one address into its user and domain parts. Used by the spool
// loader, the SMTP server and the delivery threads.
#pragma once

#include "foundation/text/strarr.h"

#include <cstddef>

// Room for the user part of an address (255 characters and the NUL).
inline constexpr int ADDR_USER_SIZE = 256;
// Room for the domain part of an address (254 characters and the NUL).
inline constexpr int ADDR_DOMAIN_SIZE = 255;

// The addresses of an envelope line: the text between the first "<" and the
// first ">" when the line holds both (1 to 1023 characters), else the text
// after the first ":" with leading blanks skipped; split at any of ",;:",
// each piece trimmed of blanks; empty pieces and those that begin with "@"
// (the hops of a source route, which are ignored) dropped. New array (free with
// strarr_free); null with ERR_SMTP_COMMAND_PARSE recorded when no piece is
// left, the brackets hold nothing or too much, or the line has no ":" to
// start from.
[[nodiscard]] StrArray addr_parse_list(const char *line);

// Splits address at its first "@": user_out gets the text before it (cut to
// 255 characters, ADDR_USER_SIZE bytes), domain_out the text after it (cut
// to 254, ADDR_DOMAIN_SIZE bytes); either may be null. 0, or ERR_BAD_ADDRESS
// (recorded) for a null address or one without "@".
int addr_split(const char *address, char *user_out, char *domain_out);
