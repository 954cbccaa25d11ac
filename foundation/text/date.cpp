// Local dates: the Date header the server writes, the local zone offset, and
// the "year-month-day hh:mm:ss" texts of configuration and account files.
#include "foundation/text/date.h"

#include <cstring>

#include "foundation/sys/sys_x.h"
#include "foundation/text/rfc822_date_private.h"

namespace {

int64_t now_or(int64_t time) { return time ? time : int64_t(std::time(nullptr)); }

// Local broken-down time of time and the zone's offset in seconds east of UTC.
int local_offset(int64_t time, struct tm *local) {
  Sys_x_LocalTime(time, local);
  int64_t as_utc = rfc822_days_from_civil(local->tm_year + 1900, local->tm_mon + 1,
                                          local->tm_mday) * 86400 +
                   local->tm_hour * 3600 + local->tm_min * 60 + local->tm_sec;
  return int(as_utc - time);
}

// Splits text at sep into at most three numeric fields; returns their count.
int read_fields(const char *text, size_t length, char sep, int fields[3]) {
  int count = 0;
  size_t i = 0;
  while (count < 3) {
    int value = 0;
    for (; i < length && text[i] != sep; ++i)
      if (text[i] >= '0' && text[i] <= '9' && value < 100000) value = value * 10 + (text[i] - '0');
    fields[count++] = value;
    if (i >= length) break;
    ++i;
  }
  return count;
}

void clamp(int *field, int low, int high, int fallback) {
  if (*field < low || *field > high) *field = fallback;
}

}  // namespace

int time_zone_offset(struct tm *broken_out, int *hours, unsigned *minutes, int64_t time) {
  struct tm local {};
  int offset = local_offset(now_or(time), &local);
  if (broken_out) *broken_out = local;
  if (hours) *hours = offset / 3600;
  if (minutes) *minutes = unsigned((offset < 0 ? -offset : offset) % 3600 / 60);
  return 0;
}

size_t date_format_local(char *buffer, size_t size, int64_t time) {
  if (!buffer || size == 0) return 0;
  const void *end = std::memchr(buffer, '\0', size - 1);
  size_t length = end ? size_t(static_cast<const char *>(end) - buffer) : size - 1;
  buffer[length] = '\0';
  struct tm local {};
  int offset = local_offset(now_or(time), &local);
  int magnitude = offset < 0 ? -offset : offset;
  // A cut text is still terminated; the caller sees it by the length.
  Sys_x_Snprintf(buffer + length, size - length,
                               "%s, %02d %s %04d %02d:%02d:%02d %c%02d%02d",
                               rfc822_weekday_name(local.tm_wday), local.tm_mday,
                               rfc822_month_name(local.tm_mon + 1), local.tm_year + 1900,
                               local.tm_hour, local.tm_min, local.tm_sec, offset < 0 ? '-' : '+',
                               magnitude / 3600, magnitude % 3600 / 60);
  return std::strlen(buffer);
}

int date_parse_ymd(const char *text, struct tm *broken_out) {
  if (!text || !broken_out) return -1;
  const char *blank = std::strchr(text, ' ');
  size_t first_length = blank ? size_t(blank - text) : std::strlen(text);
  const char *parts[2] = {text, blank ? blank + 1 : nullptr};
  size_t lengths[2] = {first_length, blank ? std::strlen(blank + 1) : 0};
  for (int i = 0; i < 2; ++i) {
    if (!parts[i] || lengths[i] == 0) continue;
    int f[3];
    if (std::memchr(parts[i], ':', lengths[i])) {
      int n = read_fields(parts[i], lengths[i], ':', f);
      if (n == 3) broken_out->tm_hour = f[0];
      if (n >= 2) broken_out->tm_min = f[n - 2];
      broken_out->tm_sec = f[n - 1];
    } else {
      int n = read_fields(parts[i], lengths[i], '-', f);
      // Three fields are year, month, day; two are month and day; one is the day.
      if (n == 3) broken_out->tm_year = f[0] - 1900;
      if (n >= 2) broken_out->tm_mon = f[n - 2] - 1;
      broken_out->tm_mday = f[n - 1];
    }
  }
  clamp(&broken_out->tm_year, 0, 1 << 20, 0);
  clamp(&broken_out->tm_mon, 0, 11, 0);
  clamp(&broken_out->tm_mday, 1, 31, 1);
  clamp(&broken_out->tm_hour, 0, 23, 0);
  clamp(&broken_out->tm_min, 0, 59, 0);
  clamp(&broken_out->tm_sec, 0, 59, 0);
  broken_out->tm_isdst = 0;
  return 0;
}

int64_t date_parse_to_time(const char *text) {
  struct tm broken {};
  if (date_parse_ymd(text, &broken) < 0) return -1;
  // Let the zone's rules decide whether daylight time applies on that date;
  // a fixed "no daylight time" would put summer dates an hour off.
  broken.tm_isdst = -1;
  return int64_t(std::mktime(&broken));
}
