// HTML to plain text for the text extraction of MIME parts.
//
// The antivirus library's HTML normaliser has no public header in the
// packaged library, so the conversion is our own small one: tags are
// stripped, script and style contents dropped, character entities decoded
// to UTF-8, block elements and <br> become line breaks and runs of white
// space collapse to one blank, as a browser would show them.
#pragma once

#include <string>
#include <string_view>

struct BufFile;

// Plain text of html (or, with comments set, the text of its HTML comments,
// one per line). New string for Sys_x_Free; null for a null or empty text
// or when memory runs out.
[[nodiscard]] char *html_to_text(const char *html, int comments);
// Appends the plain text of html to an open file. 0, or 1 on failure.
[[nodiscard]] int html_text_append(BufFile *file, const char *html);
// The same conversion for callers holding C++ strings.
std::string html_text_convert(std::string_view html, bool comments);
