// Calendar pieces the RFC 822 and local date writers share.
#pragma once

#include <cstdint>

// English short names: month 1-12, weekday 0-6 (Sunday first).
const char *rfc822_month_name(int month);
const char *rfc822_weekday_name(int weekday);

// Days since 1970-01-01 of a Gregorian date (month 1-12); negative before.
int64_t rfc822_days_from_civil(int64_t year, int month, int day);
