#include "sepa/model/clock.hpp"

#include <ctime>
#include <mutex>

namespace kestrum::sepa::clock {

namespace {
std::mutex fixed_mutex;
std::optional<DateTime> fixed_local;
double fixed_epoch = 0.0;
}  // namespace

DateTime now() {
  {
    std::lock_guard<std::mutex> lock(fixed_mutex);
    if (fixed_local) return *fixed_local;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  return DateTime{{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday},
                  tm.tm_hour,
                  tm.tm_min,
                  tm.tm_sec,
                  static_cast<int>(ts.tv_nsec / 1000)};
}

Date today() { return now().date; }

double time() {
  {
    std::lock_guard<std::mutex> lock(fixed_mutex);
    if (fixed_local) return fixed_epoch;
  }
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void set_fixed(std::optional<DateTime> local, double epoch) {
  std::lock_guard<std::mutex> lock(fixed_mutex);
  fixed_local = local;
  fixed_epoch = epoch;
}

}  // namespace kestrum::sepa::clock
