// RFC 2047 encoded words in header values.
#pragma once

// New header value "=?UTF-8?B?...?=" of a UTF-8 text; the base64 part is
// broken by CRLF every 76 characters, and with fold set each CRLF is followed
// by a TAB so that the result is a folded header value. A text that already
// holds "=?" is returned as a plain copy. Null for a null or empty text or
// when memory runs out. Free with Sys_x_Free.
char *mime_encode_word_utf8(const char *text, int fold);

// New UTF-8 text of a header value: the value is unfolded, its encoded words
// ("=?charset?B|Q?text?=") are decoded and converted from their charset to
// UTF-8 (the decoded bytes are kept when the conversion fails), whitespace
// between two encoded words is dropped, and words of an unknown encoding are
// left out. A charset name longer than 30 characters counts as ISO-8859-1.
// charset_out, when given, must hold 32 bytes; it receives the charset name
// of the last word decoded and is left alone when there is none. Null for a
// null or empty value or when memory runs out. Free with Sys_x_Free.
char *mime_decode_header_words(const char *value, char *charset_out);
