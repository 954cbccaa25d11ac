// RFC 822 dates: the formats mail carries, zones, two-digit years, invalid
// days and times, and the UTC writer.
#include "foundation/text/rfc822_date.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The parser returns 0 for text it can't read, which is also the epoch, so the readable rows all
// expect other times. A local offset is subtracted: 12:00:00 at +0100 is 11:00:00 UTC, 1199145600
// + 43200 - 3600 = 1199185200. Zone B has offset -7200, so its row lands 7200 seconds later.
TEST(Rfc822ParseDate, TableOfDates) {
  const struct {
    const char *text;
    int64_t time;
  } cases[] = {
      {"Tue, 1 Jan 2008 12:00:00 +0100", 1199185200},
      {"1 Jan 08 12:00 EST", 1199206800},
      {"Tue, 01 Jan 2008 17:00:00 GMT", 1199206800},
      {"1 January 2008 10:00 PDT", 1199206800},
      {"Jan 1 2008 17:00:00 UT", 1199206800},  // month before day
      {"Tue,1-Jan-2008 17:00:00 z", 1199206800},
      {"Mon, 15 Aug 2005 15:52:01 +0000 (UTC)", 1124121121},
      {"Mon, 15 Aug 2005 15:52:01", 1124121121},  // no zone: UTC
      {"15 Aug 2005", 1124064000},                // no time: midnight
      {"29 Feb 2008 00:00:00", 1204243200},
      {"29 Feb 2000 00:00:00", 951782400},
      {"13 Feb 69 23:32:54 -0330", 3128036574},  // 69 is 2069
      {"1 Jan 99 00:00:00", 915148800},          // 99 is 1999
      {"1 Jan 3500 00:00:00", 32472144000},       // capped at 2999
      {"1 Jan 2008 00:00:00 +2400", 1199145600},  // bad offsets count as 0
      {"1 Jan 2008 00:00:00 +0160", 1199145600},
      {"1 Jan 2008 00:00:00 -01", 1199145600},
      {"1 Jan 2008 00:00:00 B", 1199145600 + 7200},
      {"1 Jan 2008 00:00:00 Y", 1199145600 - 43200},
      // Unreadable.
      {"30 Feb 2008 00:00:00", 0},
      {"29 Feb 2100 00:00:00", 0},
      {"0 Jan 2008 00:00:00", 0},
      {"1 Jan 1969 00:00:00", 0},
      {"1 Jan 2008 24:00:00", 0},
      {"1 Jan 2008 12:60", 0},
      {"1 Jan 2008 12", 0},
      {"1 Jan 2008 noon", 0},
      {"1 Foo 2008 00:00:00", 0},
      {"Jan 2008", 0},
      {"1 2 Jan 2008", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto &c : cases)
    EXPECT_EQ(rfc822_parse_date(c.text), c.time) << (c.text ? c.text : "null");
}

TEST(Rfc822FormatDate, UtcFormAndRoundTrip) {
  const struct {
    int64_t time;
    const char *text;
  } cases[] = {
      {0, "Thu, 01 Jan 1970 00:00:00 +0000"},
      {1199185200, "Tue, 01 Jan 2008 11:00:00 +0000"},
      {951782400, "Tue, 29 Feb 2000 00:00:00 +0000"},
      {32472144000 + 86399, "Tue, 01 Jan 2999 23:59:59 +0000"},
  };
  for (const auto &c : cases) {
    char out[RFC822_DATE_SIZE];
    // The returned length leaves out the NUL, so it equals the size of the expected string.
    EXPECT_EQ(rfc822_format_date_gmt(c.time, out), int(std::string(c.text).size()));
    EXPECT_STREQ(out, c.text);
  }
  // The odd 3671 seconds (1:01:11) in the step shift the time of day along with the date, so
  // hours, minutes and seconds vary too. The bound is 2100-01-01 00:00:00 UTC.
  for (int64_t t = 0; t < 4102444800; t += 86400 * 37 + 3671) {
    char out[RFC822_DATE_SIZE];
    rfc822_format_date_gmt(t, out);
    // ASSERT ends the test at the first date that differs instead of reporting every later one.
    ASSERT_EQ(rfc822_parse_date(out), t) << out;
  }
}

TEST(Rfc822MatchName, PrefixesIgnoringCase) {
  static const char *const names[] = {"Jan", "Feb", "UT", nullptr};
  const struct {
    const char *text;
    int index;
    // Bytes the cursor moves: the length of the name, not of the word, so "utc" matches "UT" and
    // leaves the "c". Without a match it must stay at 0.
    int advance;
  } cases[] = {
      {"January", 1, 3}, {"FEB 2", 2, 3}, {"utc", 3, 2}, {"Ja", 0, 0}, {"", 0, 0}, {"x", 0, 0},
  };
  for (const auto &c : cases) {
    const char *cursor = c.text;
    EXPECT_EQ(rfc822_match_name(&cursor, names), c.index) << c.text;
    EXPECT_EQ(cursor - c.text, c.advance) << c.text;
  }
}

TEST(Rfc822ParseTime, FieldsAndLimits) {
  const struct {
    const char *text;
    int seconds;
    // The cursor stops right after the last field, as with 8 for "01:02:03 +0000", so that a zone
    // can be read next. Malformed input leaves it where it was.
    int advance;
  } cases[] = {
      {"12:34", 45240, 5},   {"01:02:03 +0000", 3723, 8}, {"1:2:3", 3723, 5},
      {"23:59:59", 86399, 8}, {"24:00", -1, 0},           {"12:60", -1, 0},
      {"12:00:60", -1, 0},    {"12", -1, 0},              {":30", -1, 0},
  };
  for (const auto &c : cases) {
    // The call moves the cursor, so each row starts with its own and c.text stays as the base for
    // the distance.
    const char *cursor = c.text;
    EXPECT_EQ(rfc822_parse_time(&cursor), c.seconds) << c.text;
    EXPECT_EQ(cursor - c.text, c.advance) << c.text;
  }
}

}  // namespace
