// The shared calendar arithmetic, against the answers of Python's datetime
// (written into the tables).
#include "core/calendar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

using namespace kestrum;

// Century years are leap only when divisible by 400, so 1900 is not and 2000 and 400 are; years 1
// and 9999 are the two ends of the range.
TEST(DayArithmetic, LeapYearsAndMonthLengths) {
  struct {
    int year;
    bool leap;
    int february;
  } years[] = {{1900, false, 28}, {2000, true, 29}, {2023, false, 28}, {2024, true, 29},
               {1, false, 28},    {4, true, 29},    {400, true, 29},   {9999, false, 28}};
  for (auto y : years) {
    EXPECT_EQ(calendar::is_leap(y.year), y.leap) << y.year;
    EXPECT_EQ(calendar::days_in_month(y.year, 2), y.february) << y.year;
  }
  const int lengths[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 1; m <= 12; ++m) EXPECT_EQ(calendar::days_in_month(2024, m), lengths[m - 1]) << m;
}

TEST(DayArithmetic, MakeDateChecksAsTheHostsDateDoes) {
  EXPECT_EQ(calendar::make_date(2024, 2, 29), (Date{2024, 2, 29}));
  EXPECT_EQ(calendar::make_date(9999, 12, 31), (Date{9999, 12, 31}));
  struct {
    long long y, m, d;
    const char* message;
  } bad[] = {
      {0, 13, 1, "year 0 is out of range"},  // the year is checked first
      {10000, 1, 1, "year 10000 is out of range"},    {-5, 1, 1, "year -5 is out of range"},
      {2024, 0, 1, "month must be in 1..12"},         {2024, 13, 1, "month must be in 1..12"},
      {2023, 2, 29, "day is out of range for month"}, {2024, 4, 31, "day is out of range for month"},
      {2024, 1, 0, "day is out of range for month"},
  };
  // Each bad call must throw a ValueError whose text matches exactly; reaching ADD_FAILURE means
  // the call returned instead.
  for (auto c : bad) {
    try {
      calendar::make_date(c.y, c.m, c.d);
      ADD_FAILURE() << c.message;
    } catch (const ValueError& e) { EXPECT_STREQ(e.what(), c.message); }
  }
}

TEST(DayArithmetic, ClampedCutsTheDayToTheMonth) {
  EXPECT_EQ(calendar::clamped(2023, 2, 31), (Date{2023, 2, 28}));
  EXPECT_EQ(calendar::clamped(2024, 2, 30), (Date{2024, 2, 29}));
  EXPECT_EQ(calendar::clamped(2024, 4, 31), (Date{2024, 4, 30}));
  EXPECT_EQ(calendar::clamped(2024, 1, 15), (Date{2024, 1, 15}));
  // The checked form: only a day beyond the month's end is cut.
  EXPECT_EQ(calendar::make_date_clamped(2023, 2, 31), (Date{2023, 2, 28}));
  // Only the upper side is clamped: even a day of a million is cut to 29, while day 0 below still
  // throws.
  EXPECT_EQ(calendar::make_date_clamped(2024, 2, 1000000), (Date{2024, 2, 29}));
  // The year and month are checked before any clamping, so year 0 with day 40 reports the year.
  for (auto [y, m, d, message] : {std::tuple{0LL, 2LL, 40LL, "year 0 is out of range"},
                                  {2024, 13, 40, "month must be in 1..12"},
                                  {2024, 2, 0, "day is out of range for month"}}) {
    try {
      calendar::make_date_clamped(y, m, d);
      ADD_FAILURE() << message;
    } catch (const ValueError& e) { EXPECT_STREQ(e.what(), message); }
  }
}

TEST(DayArithmetic, DayArithmeticAcrossMonthsYearsAndTheEdgesOfTheRange) {
  struct {
    Date from;
    long days;
    Date to;
  } moves[] = {
      {{2024, 2, 28}, 1, {2024, 2, 29}},     {{2023, 12, 31}, 1, {2024, 1, 1}},    {{2024, 3, 1}, -1, {2024, 2, 29}},
      {{2000, 1, 1}, 36524, {2099, 12, 31}}, {{1, 1, 1}, 3652058, {9999, 12, 31}}, {{2024, 7, 1}, -738702, {2, 1, 1}},
  };
  // Each move is checked both ways, so add_days and days_between must invert each other. For
  // example, 2000 to 2100 holds 25 leap years, giving 36525 days, so 36524 lands on 2099-12-31.
  for (auto m : moves) {
    EXPECT_EQ(calendar::add_days(m.from, m.days), m.to) << m.days;
    EXPECT_EQ(calendar::days_between(m.from, m.to), m.days);
  }
  // Stepping one day outside 0001-01-01 to 9999-12-31, or by 2 to the 40th days either way, must
  // give the range error rather than wrap.
  for (auto [from, days] : {std::pair{Date{1, 1, 1}, -1L},
                            {Date{9999, 12, 31}, 1L},
                            {Date{2024, 1, 1}, 1L << 40},
                            {Date{2024, 1, 1}, -(1L << 40)}}) {
    try {
      calendar::add_days(from, days);
      ADD_FAILURE() << days;
    } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "date value out of range"); }
  }
  // 54 years of 365 days plus the 13 leap days from 1972 to 2020 give 19723.
  EXPECT_EQ(calendar::days_between({1970, 1, 1}, {2024, 1, 1}), 19723);
}

TEST(DayArithmetic, IsoFormatHasFourYearDigits) {
  EXPECT_EQ(calendar::iso_format({2024, 7, 1}), "2024-07-01");
  // Years below 1000 are zero-padded, so year 5 prints as 0005.
  EXPECT_EQ(calendar::iso_format({5, 1, 31}), "0005-01-31");
}

TEST(DayArithmetic, IsoWeekdays) {
  struct {
    Date d;
    int weekday;
  } days[] = {{{1970, 1, 1}, 4}, {{2024, 7, 1}, 1}, {{1, 1, 1}, 1}, {{9999, 12, 31}, 5}, {{2000, 2, 29}, 2}};
  // ISO numbering runs Monday 1 to Sunday 7, so 1970-01-01, a Thursday, is 4.
  for (auto c : days) EXPECT_EQ(calendar::iso_weekday(c.d), c.weekday) << c.d.year;
}
