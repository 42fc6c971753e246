// The bank business-day calendar: the holidays of a year (computed once and
// cached for the life of the process) and the execution date after a lead
// time and a cut-off hour.
#pragma once
#include <functional>
#include <optional>
#include <vector>

#include "core/datetime.hpp"
#include "core/errors.hpp"

namespace kestrum::sepa {

// Easter Sunday of `year` (Gauss, Lichtenberg's form).
KESTRUM_API Date easter_sunday(int year);

// The 19 holidays of `year`, ascending (a date two rules give is listed
// twice). The reference stays valid for the life of the process.
// ValueError for a year outside 1..9999.
KESTRUM_API const std::vector<Date>& get_bank_holidays(int year);

// The `lead_days`-th bank business day from today (0: the first, today
// included) after the cut-off: `cutoff` hours (may exceed 24) add cutoff div 24
// days, and one more when the clock is at or past hour cutoff mod 24.
// nullopt when the lead ends up below 0.
KESTRUM_API std::optional<Date> get_due_date(double lead_days, std::optional<double> cutoff = std::nullopt);

namespace calendar_testing {
// Runs `while_held` holding the lock of the holiday cache. For tests only.
KESTRUM_API void hold_holiday_cache(const std::function<void()>& while_held);
}  // namespace calendar_testing

}  // namespace kestrum::sepa
