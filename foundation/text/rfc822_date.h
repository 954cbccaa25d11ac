// RFC 822 date texts: reading Date header values and writing the UTC form.
#pragma once

#include <cstdint>

// Room for rfc822_format_date_gmt with its NUL.
inline constexpr int RFC822_DATE_SIZE = 40;

// Writes time (seconds since 1970) in UTC as "Thu, 01 Jan 1970 00:00:00 +0000"
// into out (RFC822_DATE_SIZE bytes). Returns the length.
int rfc822_format_date_gmt(int64_t time, char out[RFC822_DATE_SIZE]);

// Seconds since 1970 (UTC) of an RFC 822 date text such as
// "Tue, 1 Jan 2008 12:00:00 +0100"; a missing time of day reads as 00:00:00,
// a missing zone as UTC. 0 when the text cannot be read.
int64_t rfc822_parse_date(const char *text);

// Matches the word at *cursor against a null-terminated table of names,
// ignoring case; a name matches when all its characters agree (the word may
// go on). Returns the 1-based index and moves *cursor past the name; 0 when
// none matches.
int rfc822_match_name(const char **cursor, const char *const *names);

// Reads "hh:mm" or "hh:mm:ss" at *cursor (hours below 24, minutes and
// seconds at most 59) and moves the cursor past it. Returns the seconds of the
// day, -1 when malformed.
int rfc822_parse_time(const char **cursor);
