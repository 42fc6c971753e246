// Calendar values without a time zone, as the library passes them around.
#pragma once
#include <compare>

namespace kestrum {

struct Date {
  int year = 1, month = 1, day = 1;
  auto operator<=>(const Date&) const = default;
};

struct DateTime {
  Date date;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  auto operator<=>(const DateTime&) const = default;
};

}  // namespace kestrum
