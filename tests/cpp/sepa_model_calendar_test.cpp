/*
 * Checks the bank-holiday calendar and the due-date rule. easter_sunday computes Easter for a
 * year, and get_bank_holidays lists that year's holidays in date order, cached per year and
 * refused outside a range of years. get_due_date reads the time from a fixed clock set for each
 * case, then counts lead bank days from the next bank day. A cutoff can add days, and the result
 * is none when the count cannot be met.
 */
#include <gtest/gtest.h>

#include <optional>

#include "sepa/model/calendar.hpp"
#include "sepa/model/clock.hpp"

namespace kestrum::sepa {
namespace {

TEST(Calendar, EasterSunday) {
  EXPECT_EQ(easter_sunday(2024), (Date{2024, 3, 31}));  // OS = 31 stays in March
  EXPECT_EQ(easter_sunday(2018), (Date{2018, 4, 1}));
  EXPECT_EQ(easter_sunday(2025), (Date{2025, 4, 20}));
  EXPECT_EQ(easter_sunday(2049), (Date{2049, 4, 18}));  // R = 1
  EXPECT_EQ(easter_sunday(2008), (Date{2008, 3, 23}));
}

TEST(Calendar, HolidaysOfAYear) {
  std::vector<Date> expected = {{2024, 1, 1},   {2024, 1, 6},   {2024, 3, 29},  {2024, 3, 31}, {2024, 4, 1},
                                {2024, 5, 1},   {2024, 5, 9},   {2024, 5, 19},  {2024, 5, 20}, {2024, 5, 30},
                                {2024, 8, 15},  {2024, 10, 3},  {2024, 10, 31}, {2024, 11, 1}, {2024, 11, 20},
                                {2024, 12, 24}, {2024, 12, 25}, {2024, 12, 26}, {2024, 12, 31}};
  EXPECT_EQ(get_bank_holidays(2024), expected);
  EXPECT_EQ(&get_bank_holidays(2024), &get_bank_holidays(2024));  // cached, not rebuilt
  const auto& y2008 = get_bank_holidays(2008);
  EXPECT_EQ(y2008.size(), 19u);
  // In 2008 Ascension falls on 1 May, and the list keeps both entries, so it still holds 19 dates.
  EXPECT_EQ(std::count(y2008.begin(), y2008.end(), Date{2008, 5, 1}), 2);  // Ascension on 1 May
  // Year 0 and year 10000 are both outside the accepted range.
  EXPECT_THROW(get_bank_holidays(0), ValueError);
  EXPECT_THROW(get_bank_holidays(10000), ValueError);
}

struct DueCase {
  DateTime now;
  double lead;
  std::optional<double> cutoff;
  std::optional<Date> due;
};

class DueDate : public ::testing::TestWithParam<DueCase> {
 protected:
  // Clearing the fixed clock after each case lets later tests see the real clock again.
  void TearDown() override { clock::set_fixed(std::nullopt); }
};

TEST_P(DueDate, FromFixedClock) {
  const auto& c = GetParam();
  clock::set_fixed(c.now);
  EXPECT_EQ(get_due_date(c.lead, c.cutoff), c.due);
}

// Builds a DateTime from a date plus hour and minute.
DateTime at(int y, int m, int d, int hh, int mm) { return DateTime{{y, m, d}, hh, mm}; }

// The cutoff splits into whole days and an hour. At or after that hour one more day is counted: 24
// gives one day at hour 0, so at 00:00 the result moves to the 12th. 38.5 gives one day at hour
// 14.5, so 14:29 with lead 1 lands on the 12th and 14:30 on the 13th. A negative total, or the
// fractional lead 0.5, gives none. Holidays and weekends are skipped while counting, so lead 3
// from 23 December passes 24–26 and 31 December and 1 January.
INSTANTIATE_TEST_SUITE_P(
    Table, DueDate,
    ::testing::Values(DueCase{at(2024, 6, 8, 10, 0), 0, std::nullopt, Date{2024, 6, 10}},  // Saturday
                      DueCase{at(2024, 6, 10, 13, 59), 0, 14, Date{2024, 6, 10}},
                      DueCase{at(2024, 6, 10, 14, 0), 0, 14, Date{2024, 6, 11}},
                      DueCase{at(2024, 6, 10, 0, 0), 0, 24, Date{2024, 6, 12}},
                      DueCase{at(2024, 6, 10, 14, 29), 1, 38.5, Date{2024, 6, 12}},
                      DueCase{at(2024, 6, 10, 14, 30), 1, 38.5, Date{2024, 6, 13}},
                      DueCase{at(2024, 6, 10, 15, 0), -1, std::nullopt, std::nullopt},
                      DueCase{at(2024, 6, 10, 15, 0), -1, 14, Date{2024, 6, 10}},
                      DueCase{at(2024, 6, 10, 21, 59), 0, -2, std::nullopt},  // -1 day, hour 22
                      DueCase{at(2024, 6, 10, 22, 0), 0, -2, Date{2024, 6, 10}},
                      DueCase{at(2024, 3, 28, 9, 0), 0, std::nullopt, Date{2024, 3, 28}},
                      DueCase{at(2024, 3, 28, 9, 0), 1, std::nullopt, Date{2024, 4, 2}},  // Easter skipped
                      DueCase{at(2024, 12, 23, 9, 0), 2, std::nullopt, Date{2024, 12, 30}},
                      DueCase{at(2024, 12, 23, 9, 0), 3, std::nullopt, Date{2025, 1, 2}},  // next year's list
                      DueCase{at(2024, 6, 10, 9, 0), 0.5, std::nullopt, std::nullopt}));

}  // namespace
}  // namespace kestrum::sepa
