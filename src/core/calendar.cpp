/*
 * Builds Date values and shifts them by days, raising ValueError for any result outside years 1 to
 * 9999.
 */
#include "core/calendar.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

namespace kestrum::calendar {

void check_year(long long year) {
  if (year < 1 || year > 9999) throw ValueError("year " + std::to_string(year) + " is out of range");
}

Date make_date(long long year, long long month, long long day) {
  check_year(year);
  if (month < 1 || month > 12) throw ValueError("month must be in 1..12");
  if (day < 1 || day > days_in_month(static_cast<int>(year), static_cast<int>(month)))
    throw ValueError("day is out of range for month");
  return Date{static_cast<int>(year), static_cast<int>(month), static_cast<int>(day)};
}

// The day is cut only when year and month are valid and the day is positive; other input reaches
// make_date unchanged and gets its usual error. (2023, 2, 31) becomes 2023-02-28.
Date make_date_clamped(long long year, long long month, long long day) {
  if (year >= 1 && year <= 9999 && month >= 1 && month <= 12 && day > 0)
    day = std::min<long long>(day, days_in_month(static_cast<int>(year), static_cast<int>(month)));
  return make_date(year, month, day);
}

std::string iso_format(const Date& d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

Date add_days(const Date& d, long days) {
  // Checked on the day count, before a far-off result could wrap around.
  static const long first = to_days(Date{1, 1, 1}).time_since_epoch().count();
  static const long last = to_days(Date{9999, 12, 31}).time_since_epoch().count();
  const long from = to_days(d).time_since_epoch().count();
  // The limits are day counts relative to d, so from + days is only formed when it lands within
  // 0001-01-01 to 9999-12-31.
  if (days < first - from || days > last - from) throw ValueError("date value out of range");
  return from_days(std::chrono::sys_days{std::chrono::days{from + days}});
}

}  // namespace kestrum::calendar
