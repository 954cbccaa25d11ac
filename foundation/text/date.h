// Local dates: the Date header the server writes and the
// "year-month-day hh:mm:ss" texts of the configuration and account files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Local broken-down time of time (now when 0) into broken_out, and the local
// zone's offset from UTC at that time as signed hours and unsigned minutes
// (UTC-03:30 gives -3 and 30). Returns 0.
int time_zone_offset(struct tm *broken_out, int *hours, unsigned *minutes, int64_t time);

// Appends the local time (now when 0) as "Thu, 01 Jan 1970 00:00:00 +0100" to
// the text already in buffer, which holds size bytes in all; the text is cut
// to fit. Returns the new length of buffer's text.
size_t date_format_local(char *buffer, size_t size, int64_t time);

// Reads "year-month-day hours:minutes:seconds" into broken_out (daylight flag
// 0). The part holding ":" is the time; fewer date fields give month and day
// or the day alone, fewer time fields minute and second or the second alone.
// Fields out of range are clamped (year before 1900 to 1900, month to
// January, day to 1, hour, minute, second to 0). Fields the text does not give
// keep their value in broken_out, clamped. Returns 0; -1 for null arguments.
int date_parse_ymd(const char *text, struct tm *broken_out);

// Seconds since 1970 of a date_parse_ymd text read as local time (the zone's
// daylight rule applies); -1 when it cannot be converted.
int64_t date_parse_to_time(const char *text);
