/*
 * Keeps one process-wide override: while set_fixed holds a local time, now and today return it and
 * time returns the stored epoch, both read under one mutex; otherwise the real-time clock is read
 * and converted to local time.
 */
#include "sepa/model/clock.hpp"

#include <ctime>
#include <mutex>

#include "core/fork_safe_mutex.hpp"
#include "core/libc_locked.hpp"

namespace kestrum::sepa::clock {

namespace {
ForkSafeMutex fixed_mutex;
std::optional<DateTime> fixed_local;
double fixed_epoch = 0.0;
}  // namespace

DateTime now() {
  {
    std::lock_guard lock(fixed_mutex);
    // Only the local time decides, so set_fixed(nullopt, 5) leaves time() on the system clock.
    if (fixed_local) return *fixed_local;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const std::tm tm = libc::local_time(ts.tv_sec);
  // tm counts years from 1900 and months from 0; nanoseconds are cut down to whole microseconds.
  return DateTime{{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday},
                  tm.tm_hour,
                  tm.tm_min,
                  tm.tm_sec,
                  static_cast<int>(ts.tv_nsec / 1000)};
}

Date today() { return now().date; }

double time() {
  {
    std::lock_guard lock(fixed_mutex);
    if (fixed_local) return fixed_epoch;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void set_fixed(std::optional<DateTime> local, double epoch) {
  std::lock_guard lock(fixed_mutex);
  fixed_local = local;
  fixed_epoch = epoch;
}

void hold_fixed(const std::function<void()>& while_held) {
  std::lock_guard lock(fixed_mutex);
  while_held();
}

}  // namespace kestrum::sepa::clock
