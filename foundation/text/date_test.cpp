// Local dates under fixed zones (POSIX TZ rules, no zone files needed): the
// Date header form, zone offsets with half hours, and the configuration
// "year-month-day hh:mm:ss" texts.
#include "foundation/text/date.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Sets TZ for one test and restores it afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *old = std::getenv("TZ");
    had_ = old != nullptr;
    if (old) old_ = old;
  }
  void TearDown() override {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void zone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  bool had_ = false;
  std::string old_;
};

TEST_F(ZoneTest, DateFormatLocalAppendsTheHeaderForm) {
  const struct {
    const char *tz;
    int64_t time;
    const char *text;
  } cases[] = {
      {"UTC0", 1199185200, "Date: Tue, 01 Jan 2008 11:00:00 +0000"},
      {"EST5EDT,M3.2.0,M11.1.0", 1199185200, "Date: Tue, 01 Jan 2008 06:00:00 -0500"},
      {"EST5EDT,M3.2.0,M11.1.0", 1215000000, "Date: Wed, 02 Jul 2008 08:00:00 -0400"},
      {"<+0530>-5:30", 1199185200, "Date: Tue, 01 Jan 2008 16:30:00 +0530"},
      {"<-0030>0:30", 1199185200, "Date: Tue, 01 Jan 2008 10:30:00 -0030"},
  };
  for (const auto &c : cases) {
    zone(c.tz);
    char buffer[64] = "Date: ";
    EXPECT_EQ(date_format_local(buffer, sizeof buffer, c.time), std::strlen(c.text));
    EXPECT_STREQ(buffer, c.text) << c.tz;
  }
}

TEST_F(ZoneTest, DateFormatLocalCutsToTheBuffer) {
  zone("UTC0");
  char buffer[16] = "Date: ";
  EXPECT_EQ(date_format_local(buffer, sizeof buffer, 1199185200), 15u);
  EXPECT_STREQ(buffer, "Date: Tue, 01 J");
  char now[64] = "";
  EXPECT_GT(date_format_local(now, sizeof now, 0), 20u);  // the current time
}

TEST_F(ZoneTest, TimeZoneOffsetSplitsHoursAndMinutes) {
  const struct {
    const char *tz;
    int hours;
    unsigned minutes;
    int local_hour;
  } cases[] = {
      {"UTC0", 0, 0, 11}, {"<-0330>3:30", -3, 30, 7}, {"<+0545>-5:45", 5, 45, 16},
      {"EST5", -5, 0, 6},
  };
  for (const auto &c : cases) {
    zone(c.tz);
    struct tm local {};
    int hours = 99;
    unsigned minutes = 99;
    EXPECT_EQ(time_zone_offset(&local, &hours, &minutes, 1199185200), 0);
    EXPECT_EQ(hours, c.hours) << c.tz;
    EXPECT_EQ(minutes, c.minutes) << c.tz;
    EXPECT_EQ(local.tm_hour, c.local_hour) << c.tz;
  }
}

TEST(DateParseYmd, FieldsAndClamping) {
  const struct {
    const char *text;
    int year, month, day, hour, minute, second;  // year in full, month 1-12
  } cases[] = {
      {"2008-13-40 25:61:61", 2008, 1, 1, 0, 0, 0},
      {"2008-07-15 10:20:30", 2008, 7, 15, 10, 20, 30},
      {"10:20:30 2008-07-15", 2008, 7, 15, 10, 20, 30},
      {"1850-02-03", 1900, 2, 3, 0, 0, 0},
      {"07-15", 1900, 7, 15, 0, 0, 0},  // month and day
      {"15", 1900, 1, 15, 0, 0, 0},     // the day alone
      {"20:30", 1900, 1, 1, 0, 20, 30},  // minute and second
  };
  for (const auto &c : cases) {
    struct tm t {};
    ASSERT_EQ(date_parse_ymd(c.text, &t), 0);
    EXPECT_EQ(t.tm_year + 1900, c.year) << c.text;
    EXPECT_EQ(t.tm_mon + 1, c.month) << c.text;
    EXPECT_EQ(t.tm_mday, c.day) << c.text;
    EXPECT_EQ(t.tm_hour, c.hour) << c.text;
    EXPECT_EQ(t.tm_min, c.minute) << c.text;
    EXPECT_EQ(t.tm_sec, c.second) << c.text;
    EXPECT_EQ(t.tm_isdst, 0);
  }
  struct tm t {};
  EXPECT_EQ(date_parse_ymd(nullptr, &t), -1);
}

TEST_F(ZoneTest, DateParseToTimeReadsLocalTime) {
  zone("UTC0");
  EXPECT_EQ(date_parse_to_time("2008-01-01 12:00:00"), 1199188800);
  zone("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(date_parse_to_time("2008-01-01 12:00:00"), 1199188800 + 5 * 3600);
  // Summer dates follow the daylight rule.
  EXPECT_EQ(date_parse_to_time("2008-07-01 12:00:00"), 1214913600 + 4 * 3600);
}

}  // namespace
