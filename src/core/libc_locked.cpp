/*
 * Runs the C library's time conversions and iconv open/close, each under the single ForkSafeMutex
 * below, so no two of the library's calls of them overlap.
 */
#include "core/libc_locked.hpp"

#include <mutex>

#include "core/fork_safe_mutex.hpp"

namespace kestrum::libc {

namespace {
// One mutex shared by every wrapper here.
ForkSafeMutex g_mutex;
}  // namespace

std::tm local_time(std::time_t t) {
  std::tm tm{};
  std::lock_guard hold(g_mutex);
  localtime_r(&t, &tm);
  return tm;
}

std::tm utc_time(std::time_t t) {
  std::tm tm{};
  std::lock_guard hold(g_mutex);
  gmtime_r(&t, &tm);
  return tm;
}

std::time_t utc_seconds(std::tm tm) {
  std::lock_guard hold(g_mutex);
  // timegm may rewrite its argument; here it only changes the by-value copy.
  return timegm(&tm);
}

iconv_t iconv_open(const char* to, const char* from) {
  std::lock_guard hold(g_mutex);
  return ::iconv_open(to, from);
}

int iconv_close(iconv_t cd) {
  std::lock_guard hold(g_mutex);
  return ::iconv_close(cd);
}

void hold_for_testing(const std::function<void()>& while_held) {
  std::lock_guard hold(g_mutex);
  while_held();
}

}  // namespace kestrum::libc
