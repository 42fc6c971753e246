/*
 * Computes Easter with integer floor arithmetic, builds each year's sorted holiday list once and
 * keeps it in a process-wide map behind a fork-safe mutex, and walks forward from the clock's
 * today to the requested business day. The lock is released while a list is computed, so two
 * threads may build the same year; emplace keeps the first stored list, and std::map nodes never
 * move, so every returned reference stays valid. get_due_date fetches a list only when its walk
 * enters a later year.
 */
#include "sepa/model/calendar.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "core/calendar.hpp"
#include "core/fork_safe_mutex.hpp"
#include "sepa/model/clock.hpp"

namespace kestrum::sepa {

namespace {

// Python's floor division and modulo of integers.
long fdiv(long a, long b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
// Floor rounding toward minus infinity: fdiv(-7, 2) is -3 - 1 = -4 and fmod_(-7, 2) is -7 + 8 = 1,
// so a remainder takes the divisor's sign.
long fmod_(long a, long b) { return a - fdiv(a, b) * b; }

ForkSafeMutex cache_mutex;
std::map<int, std::vector<Date>>& holiday_cache() {
  static std::map<int, std::vector<Date>> cache;
  return cache;
}

}  // namespace

// Traced for 2024: k 20, m 24, s -13, a 10, d 4, r 0, og 25, sz 3, oe 6, so os is 31, giving 31
// March.
Date easter_sunday(int x) {
  calendar::check_year(x);
  long k = fdiv(x, 100);
  long m = 15 + fdiv(3 * k + 3, 4) - fdiv(8 * k + 13, 25);
  long s = 2 - fdiv(3 * k + 3, 4);
  long a = fmod_(x, 19);
  long d = fmod_(19 * a + m, 30);
  long r = fdiv(d, 29) + (fdiv(d, 28) - fdiv(d, 29)) * fdiv(a, 11);
  long og = 21 + d - r;
  long sz = 7 - fmod_(x + fdiv(x, 4) + s, 7);
  long oe = 7 - fmod_(og - sz, 7);
  long os = og + oe;
  // os counts days from 1 March onward, so 35 becomes 4 April.
  if (os > 31) return Date{x, 4, static_cast<int>(os - 31)};
  return Date{x, 3, static_cast<int>(os)};
}

const std::vector<Date>& get_bank_holidays(int year) {
  {
    std::lock_guard lock(cache_mutex);
    auto it = holiday_cache().find(year);
    if (it != holiday_cache().end()) return it->second;
  }
  // A year that check_year refuses throws here, before anything is cached.
  Date e = easter_sunday(year);
  std::vector<Date> days = {
      {year, 1, 1},
      calendar::add_days(e, -2),
      e,
      calendar::add_days(e, 1),
      {year, 5, 1},
      {year, 12, 25},
      {year, 12, 26},
      calendar::add_days(e, 39),
      calendar::add_days(e, 49),
      calendar::add_days(e, 50),
      {year, 10, 3},
      {year, 1, 6},
      calendar::add_days(e, 60),
      {year, 8, 15},
      {year, 10, 31},
      {year, 11, 1},
      {year, 12, 24},
      {year, 12, 31},
  };
  // Stepping from 16 November to the first ISO Wednesday (3) always lands within 16 to 22
  // November.
  Date repentance{year, 11, 16};  // the Wednesday from 16 to 22 November
  while (calendar::iso_weekday(repentance) != 3) repentance = calendar::add_days(repentance, 1);
  days.push_back(repentance);
  std::sort(days.begin(), days.end());
  std::lock_guard lock(cache_mutex);
  // If another thread stored this year meanwhile, emplace keeps that list and discards this one.
  return holiday_cache().emplace(year, std::move(days)).first->second;
}

void calendar_testing::hold_holiday_cache(const std::function<void()>& while_held) {
  std::lock_guard lock(cache_mutex);
  while_held();
}

std::optional<Date> get_due_date(double lead_days, std::optional<double> cutoff) {
  DateTime now = clock::now();
  // A cutoff of 38 adds 1 day at hour 14, plus one more day when the clock reads 14:00 or later; a
  // cutoff of 0 is ignored.
  if (cutoff && *cutoff != 0) {
    double days = std::floor(*cutoff / 24);
    double hour = *cutoff - days * 24;
    lead_days += days;
    if (now.hour + now.minute / 60.0 >= hour) lead_days += 1;
  }
  Date day = now.date;
  int loaded_year = 0;
  const std::vector<Date>* holidays = nullptr;
  // A lead below 0 returns nullopt at once, and a fractional lead such as 0.5 never equals 0
  // exactly, so its walk also ends in nullopt.
  while (lead_days > -1) {
    if (day.year > loaded_year) {
      holidays = &get_bank_holidays(day.year);
      loaded_year = day.year;
    }
    bool holiday = std::find(holidays->begin(), holidays->end(), day) != holidays->end();
    if (!holiday && calendar::iso_weekday(day) < 6) {
      if (lead_days == 0) return day;
      lead_days -= 1;
    }
    day = calendar::add_days(day, 1);
  }
  return std::nullopt;
}

}  // namespace kestrum::sepa
