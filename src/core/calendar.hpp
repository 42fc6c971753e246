// Calendar arithmetic on the library's dates: the proleptic Gregorian
// calendar of Python's date type (years 1 to 9999), computed with the
// std::chrono calendar types. Every subsystem counts days, months and leap
// years here.
//
//   calendar::make_date(2024, 2, 30)          -> ValueError "day is out of range for month"
//   calendar::clamped(2023, 2, 29)            -> 2023-02-28
//   calendar::add_days({2024, 12, 31}, 1)     -> 2025-01-01
#pragma once
#include <chrono>
#include <string>

#include "core/datetime.hpp"
#include "core/errors.hpp"

namespace kestrum::calendar {

inline std::chrono::sys_days to_days(const Date& d) {
  using namespace std::chrono;
  return sys_days(year{d.year} / month{static_cast<unsigned>(d.month)} / day{static_cast<unsigned>(d.day)});
}

inline Date from_days(std::chrono::sys_days days) {
  const std::chrono::year_month_day ymd{days};
  return Date{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
              static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

inline bool is_leap(int year) { return std::chrono::year{year}.is_leap(); }

// The number of days of `month` (1 to 12) in `year`.
inline int days_in_month(int year, int month) {
  const std::chrono::year_month_day_last end{
      std::chrono::year{year}, std::chrono::month_day_last{std::chrono::month{static_cast<unsigned>(month)}}};
  return static_cast<int>(static_cast<unsigned>(end.day()));
}

// Python's date(year, month, day), with its checks in its order:
// ValueError "year %d is out of range", "month must be in 1..12",
// "day is out of range for month".
KESTRUM_API Date make_date(long long year, long long month, long long day);
// The same, with a day beyond the end of the month cut to its last day.
KESTRUM_API Date make_date_clamped(long long year, long long month, long long day);
// The year check alone.
KESTRUM_API void check_year(long long year);

// The date with its day cut to the last day of the month (a 31st in a
// short month, 29 February in a common year). Month 1 to 12, day from 1.
inline Date clamped(int year, int month, int day) {
  const int last = days_in_month(year, month);
  return Date{year, month, day > last ? last : day};
}

// d moved by `days` (negative: back); ValueError "date value out of range"
// outside years 1 to 9999.
KESTRUM_API Date add_days(const Date& d, long days);

// to - from in days.
inline long days_between(const Date& from, const Date& to) { return (to_days(to) - to_days(from)).count(); }

// date.isoformat(): "YYYY-MM-DD", the year in four digits.
KESTRUM_API std::string iso_format(const Date& d);

// Monday 1 .. Sunday 7.
inline int iso_weekday(const Date& d) { return static_cast<int>(std::chrono::weekday{to_days(d)}.iso_encoding()); }

}  // namespace kestrum::calendar
