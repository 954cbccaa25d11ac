// RFC 822 dates: reading Date header values into UTC times and writing UTC
// times in the RFC 822 form.
//
// The calendar arithmetic is our own (proleptic Gregorian), so neither the
// process's zone nor the C library's range of time_t changes a result.
#include "foundation/text/rfc822_date.h"

#include "foundation/sys/sys_x.h"
#include "foundation/text/rfc822_date_private.h"

namespace {

const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul",
                               "Aug", "Sep", "Oct", "Nov", "Dec", nullptr};
const char *const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", nullptr};
constexpr int kDaysPerMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// Zone names with their offsets in seconds east of UTC. The longer names come
// first, because a name matches as a prefix of the word.
const char *const kZones[] = {"UT", "GMT", "EST", "EDT", "CST", "CDT", "MST", "MDT", "PST",
                              "PDT", "Z",   "A",   "B",   "C",   "D",   "E",   "F",   "G",
                              "H",  "I",   "K",   "L",   "M",   "N",   "O",   "P",   "Q",
                              "R",  "S",   "T",   "U",   "V",   "W",   "X",   "Y",   nullptr};
constexpr int kZoneOffsets[] = {0,       0,       -18000,  -14400, -21600, -18000, -25200,
                                -21600,  -28800,  -25200,  0,      -3600,  -7200,  -10800,
                                -14400,  -18000,  -21600,  -25200, -28800, -32400, -36000,
                                -39600,  -43200,  3600,    7200,   10800,  14400,  18000,
                                21600,   25200,   28800,   32400,  36000,  39600,  43200};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c + 32) : c; }
void skip_blanks(const char **p) {
  while (**p == ' ' || **p == '\t' || **p == '\r' || **p == '\n') ++*p;
}

// Reads a run of digits; values past 99999 saturate (no real field is that
// long, and this keeps the arithmetic in range). Returns -1 without a digit.
int read_number(const char **p, int max_digits = 64) {
  if (!is_digit(**p)) return -1;
  int value = 0;
  for (int n = 0; is_digit(**p) && n < max_digits; ++n, ++*p)
    if (value < 100000) value = value * 10 + (**p - '0');
  return value;
}

bool is_leap(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int64_t year, int month) {
  return month == 2 && is_leap(year) ? 29 : kDaysPerMonth[month - 1];
}

// Seconds east of UTC of the zone at p; 0 when there is none.
int read_zone(const char **p) {
  skip_blanks(p);
  if (**p == '+' || **p == '-') {
    int sign = **p == '-' ? -1 : 1;
    ++*p;
    const char *start = *p;
    int value = read_number(p, 4);
    if (*p - start != 4 || value > 2359 || value % 100 >= 60) return 0;
    return sign * (value / 100 * 3600 + value % 100 * 60);
  }
  int index = rfc822_match_name(p, kZones);
  return index ? kZoneOffsets[index - 1] : 0;
}

}  // namespace

const char *rfc822_month_name(int month) { return kMonths[(month - 1) % 12]; }
const char *rfc822_weekday_name(int weekday) { return kWeekdays[weekday % 7]; }

int64_t rfc822_days_from_civil(int64_t year, int month, int day) {
  // Days from civil (H. Hinnant): years start in March so that the leap day
  // ends the year.
  year -= month <= 2;
  int64_t era = (year >= 0 ? year : year - 399) / 400;
  int64_t year_of_era = year - era * 400;
  int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

int rfc822_format_date_gmt(int64_t time, char out[RFC822_DATE_SIZE]) {
  int64_t days = time >= 0 ? time / 86400 : -((-time + 86399) / 86400);
  int64_t second_of_day = time - days * 86400;
  int weekday = int(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Civil from days, the inverse of rfc822_days_from_civil.
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t day_of_era = z - era * 146097;
  int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  int64_t mp = (5 * day_of_year + 2) / 153;
  int day = int(day_of_year - (153 * mp + 2) / 5 + 1);
  int month = int(mp < 10 ? mp + 3 : mp - 9);
  int64_t year = year_of_era + era * 400 + (month <= 2);
  return Sys_x_Snprintf(out, RFC822_DATE_SIZE, "%s, %02d %s %04lld %02d:%02d:%02d %+05d",
                        rfc822_weekday_name(weekday), day, rfc822_month_name(month),
                        static_cast<long long>(year), int(second_of_day / 3600),
                        int(second_of_day / 60 % 60), int(second_of_day % 60), 0);
}

int rfc822_match_name(const char **cursor, const char *const *names) {
  for (int i = 0; names[i]; ++i) {
    const char *name = names[i];
    const char *p = *cursor;
    while (*name && lower(*name) == lower(*p)) {
      ++name;
      ++p;
    }
    if (!*name) {
      *cursor = p;
      return i + 1;
    }
  }
  return 0;
}

int rfc822_parse_time(const char **cursor) {
  const char *p = *cursor;
  int fields[3] = {0, 0, 0};
  int count = 0;
  while (count < 3) {
    int value = read_number(&p, 2);
    if (value < 0) return -1;
    fields[count++] = value;
    if (*p != ':' || count == 3) break;
    ++p;
  }
  if (count < 2 || fields[0] > 23 || fields[1] > 59 || fields[2] > 59) return -1;
  *cursor = p;
  return fields[0] * 3600 + fields[1] * 60 + fields[2];
}

int64_t rfc822_parse_date(const char *text) {
  if (!text) return 0;
  const char *p = text;
  // Day and month in either order; other words (the weekday) are skipped.
  int day = -1, month = 0;
  while (*p && (day < 0 || month == 0)) {
    if (is_digit(*p)) {
      if (day >= 0) return 0;
      day = read_number(&p);
    } else if (is_alpha(*p)) {
      if (month == 0) month = rfc822_match_name(&p, kMonths);
      while (is_alpha(*p)) ++p;
    } else {
      ++p;
    }
  }
  if (day < 0 || month == 0) return 0;

  while (*p && !is_digit(*p) && !is_alpha(*p)) ++p;
  int64_t year = read_number(&p);
  if (year < 0) return 0;
  if (year < 70) year += 2000;
  else if (year < 100) year += 1900;
  else if (year >= 3000) year = 2999;
  if (year < 1970 || day < 1 || day > days_in_month(year, month)) return 0;

  // A date without a time of day (as IMAP SEARCH keys give) is midnight.
  skip_blanks(&p);
  int second_of_day = 0;
  if (*p) {
    second_of_day = rfc822_parse_time(&p);
    if (second_of_day < 0) return 0;
  }
  int zone = read_zone(&p);
  return rfc822_days_from_civil(year, month, day) * 86400 + second_of_day - zone;
}
