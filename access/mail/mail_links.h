// The web links, e-mail addresses and telephone numbers of a message's text
// (the anti-spam engine's content checks).
#pragma once

#include "foundation/text/strarr.h"

struct MailLinks {
  StrArray urls = nullptr;    // host and path after "http" or "https", ":" and "/" trimmed
  StrArray emails = nullptr;  // "name@domain" as written
  StrArray phones = nullptr;  // 6 to 13 digits, rewritten with ASCII digits
};

// Appends what text holds to links. URLs come from html_source after its
// "</head>" (the whole source without one) when it is given, else from
// text; addresses and numbers always from text (UTF-8). A digit of a number
// is an ASCII digit, a full-width digit or a Chinese numeral 0-9 in its
// ordinary or financial form, each followed by at most three of blank, "-",
// "_" or "#". At most 1000 matches of each kind.
void extractLink(MailLinks *links, const char *text, const char *html_source);
// Frees the three arrays and empties links.
void mail_links_free(MailLinks *links);
