// The description text of a spam check and the header lines that carry it.
//
// A description joins its items with ";"; each item is a name, ";" and the
// score written with "%f". Items come from rule files and from the message
// itself, so every name is cleaned of control characters before it is
// joined: a CR or LF in a rule description or a URL must not end the header
// line it is written into.
#pragma once

#include <string>

// Appends name ";" score ("%f") to *text, with ";" before it when *text is
// not empty. Control characters of name become blanks.
void spam_desc_append(std::string *text, const char *name, float score);
// Appends raw detail text (already ";"-joined entries) with ";" before it
// when *text is not empty; control characters become blanks.
void spam_desc_append_text(std::string *text, const std::string &detail);
// A copy of text with every control character (below 32, and 127) replaced
// by a blank.
std::string spam_desc_clean(const std::string &text);
// "%f" of score.
std::string spam_desc_score(float score);
// The X-QZ-Spam-Desc header lines of a description (CRLF-ended): shorter
// than 50 characters, one line; else cut before the first ";" at or after
// 50 characters from the start of each piece, that ";" leading the next
// piece's continuation line ("\t;" ...).
std::string spam_desc_header_lines(const std::string &description);
