// Calls of the C library that take a lock of its own which fork() does not
// make fresh in the child (glibc's time-zone lock, the lock of its table of
// converters). The library's calls of them run under one ForkSafeMutex, so
// that a fork waits for a call of ours in progress and the child finds those
// locks free. (Python's own calls of them hold the GIL, which the forking
// thread holds; libxml2's conversions of other encodings are its own.)
#pragma once
#include <iconv.h>

#include <ctime>
#include <functional>

#include "core/errors.hpp"

namespace kestrum::libc {

// localtime_r, gmtime_r and timegm.
KESTRUM_API std::tm local_time(std::time_t t);
KESTRUM_API std::tm utc_time(std::time_t t);
KESTRUM_API std::time_t utc_seconds(std::tm tm);

// iconv_open and iconv_close: as a Handle<libc::iconv_close>.
KESTRUM_API iconv_t iconv_open(const char* to, const char* from);
KESTRUM_API int iconv_close(iconv_t cd);

// Runs `while_held` holding the lock of these calls. For tests only.
KESTRUM_API void hold_for_testing(const std::function<void()>& while_held);

}  // namespace kestrum::libc
