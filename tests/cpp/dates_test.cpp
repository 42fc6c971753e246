/*
 * Checks parse_iso8601 and iso_timestamp. The parser yields an empty value, a Date or a DateTime,
 * which force_date cuts back to the Date. It clamps days past the month's end and 24:00:00 to the
 * last valid value. Malformed input raises ValueError or TypeError with exact Python-style
 * messages. The timestamp test brackets one call between two readings of the system clock.
 */
#include "core/dates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

using namespace kestrum;

namespace {

// expected holds monostate for empty input, otherwise a Date or a DateTime.
struct ParseCase {
  const char* text;
  bool force_date;
  DateValue expected;
};

DateTime dt(int y, int m, int d, int h, int mi, int s, int us = 0) { return DateTime{Date{y, m, d}, h, mi, s, us}; }

class ParseIso8601 : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseIso8601, Reads) {
  auto c = GetParam();
  EXPECT_EQ(parse_iso8601(c.text, c.force_date), c.expected) << c.text;
}

// A fraction and an offset after the seconds are dropped, and a fourth time number becomes
// microseconds (":45" gives 45). Month-end clamping follows the leap-year rules: 2016 and 2000
// allow the 29th, 1900 does not. Blanks inside a number, as in "- 3", are accepted.
INSTANTIATE_TEST_SUITE_P(
    Dates, ParseIso8601,
    ::testing::Values(
        ParseCase{"", false, std::monostate{}}, ParseCase{"2018-03-05", false, Date{2018, 3, 5}},
        ParseCase{"2018-03-05T10:20:30", true, Date{2018, 3, 5}},
        ParseCase{"2018-03-05T10:20:30", false, dt(2018, 3, 5, 10, 20, 30)},
        ParseCase{"2018-03-05 10:20:30", false, dt(2018, 3, 5, 10, 20, 30)},
        ParseCase{"2018-03-05T10:20:30.123+01:00", false, dt(2018, 3, 5, 10, 20, 30)},
        ParseCase{"2018-03-05T10:20", false, dt(2018, 3, 5, 10, 20, 0)},
        ParseCase{"2018-03-05T10", false, dt(2018, 3, 5, 10, 0, 0)},
        ParseCase{"2018-03-05T1:2:3:45", false, dt(2018, 3, 5, 1, 2, 3, 45)},
        ParseCase{"2018-03-05T24:00:00", false, dt(2018, 3, 5, 23, 59, 59)},
        ParseCase{"2018-02-30", false, Date{2018, 2, 28}}, ParseCase{"2016-02-30", false, Date{2016, 2, 29}},
        ParseCase{"2000-02-31", false, Date{2000, 2, 29}}, ParseCase{"1900-02-29", false, Date{1900, 2, 28}},
        ParseCase{"2018-04-31T10:00:00", false, dt(2018, 4, 30, 10, 0, 0)},
        ParseCase{"2018-04-99", true, Date{2018, 4, 30}}, ParseCase{"2018- 3- 5", false, Date{2018, 3, 5}}));

struct FailCase {
  const char* text;
  bool force_date;
  const char* message;
};

class ParseIso8601Fails : public ::testing::TestWithParam<FailCase> {};

// Only ValueError is caught, so a TypeError or a wrong message fails the row.
TEST_P(ParseIso8601Fails, WithValueError) {
  auto c = GetParam();
  try {
    parse_iso8601(c.text, c.force_date);
    FAIL() << c.text;
  } catch (const ValueError& e) { EXPECT_STREQ(e.what(), c.message) << c.text; }
}

// The month is checked before any clamping, so "2018-00-40" reports the month. The hour is still
// checked when the day was clamped. A day of 00 is never clamped up. An offset after the minutes
// stays in the minute number and is refused as '20+01'.
INSTANTIATE_TEST_SUITE_P(
    Dates, ParseIso8601Fails,
    ::testing::Values(FailCase{"2018-02-00", false, "day is out of range for month"},
                      FailCase{"2018-13-01", false, "month must be in 1..12"},
                      FailCase{"2018-00-40", false, "month must be in 1..12"},
                      FailCase{"0000-01-40", false, "year 0 is out of range"},
                      FailCase{"2018-03-05T25:00:00", false, "hour must be in 0..23"},
                      FailCase{"2018-02-30T25:00:00", false, "hour must be in 0..23"},
                      FailCase{"2018-03-05T10:60", false, "minute must be in 0..59"},
                      FailCase{"2018-3-5", false, "invalid literal for int() with base 10: ''"},
                      FailCase{"2018-3-5", true, "invalid literal for int() with base 10: ''"},
                      FailCase{"2018-03-05T", false, "invalid literal for int() with base 10: ''"},
                      FailCase{"2018-03-05T10:20+01:00", false, "invalid literal for int() with base 10: '20+01'"},
                      FailCase{"20180305T10", false, "invalid literal for int() with base 10: '20180305T1'"},
                      FailCase{"2018-03-0x", false, "invalid literal for int() with base 10: '0x'"},
                      // shorter than a date: the empty time piece is read before the date is built
                      FailCase{"20180305", false, "invalid literal for int() with base 10: ''"},
                      FailCase{"2018-03", false, "invalid literal for int() with base 10: ''"},
                      FailCase{"2018", false, "invalid literal for int() with base 10: ''"},
                      FailCase{"2018-03", true, "invalid literal for int() with base 10: ''"},
                      // two date numbers and a time give datetime(2018, 305, 0, ...): a bad month
                      FailCase{"2018-0305 00:20:30", false, "month must be in 1..12"}));

}  // namespace

// Only numbers that all read, in a count no date or date-time takes.
TEST(Dates, ArgumentCountOutsideDateOrDateTimeIsATypeError) {
  // The messages name the count of numbers read: one number lacks the month, two lack the day,
  // four exceed a date's three and nine exceed a date-time's eight.
  const std::pair<const char*, const char*> cases[] = {
      {"2018030500", "function missing required argument 'month' (pos 2)"},
      {"2018-03_05", "function missing required argument 'day' (pos 3)"},
      {"1-2-3-4567", "function takes at most 3 arguments (4 given)"},
      {"1-2-3-4-56T1:2:3:4", "function takes at most 8 arguments (9 given)"},
  };
  // ADD_FAILURE, unlike FAIL, does not return, so every case runs even after one fails.
  for (auto [text, message] : cases) {
    try {
      parse_iso8601(text);
      ADD_FAILURE() << text;
    } catch (const TypeError& e) { EXPECT_STREQ(e.what(), message) << text; }
  }
}

TEST(Dates, IsoTimestampIsTheCurrentUtcSecond) {
  // Bracketed by the clock it reads: std::time() reads a coarser one, which
  // may still show the second before.
  auto now = [] { return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()); };
  std::time_t before, after;
  std::string stamp;
  do {  // again if the clock was set back meanwhile
    before = now();
    stamp = iso_timestamp();
    after = now();
  } while (after < before);
  // The form is "YYYY-MM-DDTHH:MM:SSZ": 20 characters, with 'T' at index 10.
  ASSERT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp[10], 'T');
  EXPECT_EQ(stamp.back(), 'Z');
  std::tm tm{};
  // strptime and timegm read the stamp as UTC seconds, which must fall within the bracketing
  // readings.
  ASSERT_TRUE(strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm));
  std::time_t parsed = timegm(&tm);
  EXPECT_GE(parsed, before);
  EXPECT_LE(parsed, after);
}
