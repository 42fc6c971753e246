#include "core/host_collector.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>

namespace kestrum::host_collector {

int held = -1;

std::atomic<const void*> collecting_thread{nullptr};

std::atomic<long long> collecting_since{0};

std::atomic<long long> wait_bound_us{5000};

std::atomic<long long> wait_share_ppm{900000};

std::atomic<long long> ran_out_share_ppm{50000};

namespace {
std::atomic<long long> feeders_in{-1};
std::atomic<long long> feeders{0};
}  // namespace

void count_feeder(long long collection) noexcept {
  if (feeders_in.load(std::memory_order_relaxed) == collection) {
    feeders.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // the count first: a reader that finds the new collection finds its count
  feeders.store(1, std::memory_order_relaxed);
  feeders_in.store(collection, std::memory_order_release);
}

long long feeders_of(long long collection) noexcept {
  if (feeders_in.load(std::memory_order_acquire) != collection) return 1;
  return std::max(1LL, feeders.load(std::memory_order_relaxed));
}

namespace {
// A child forked during a collection has only the forking thread: another
// thread's collection never ends there, and the host starts none again.
// Where the forking thread was the collecting one, it goes on without
// anyone waiting for it.
__attribute__((constructor)) void register_fork_handler() {
  (void)pthread_atfork(nullptr, nullptr, [] { collecting_thread.store(nullptr, std::memory_order_relaxed); });
}
}  // namespace

long long WaitShare::left(Clock::time_point now, long long bound_us, long long share_ppm) noexcept {
  const double bound = static_cast<double>(bound_us);
  if (!started_) {
    started_ = true;
  } else if (now > at_) {
    const auto passed_us = std::chrono::duration_cast<std::chrono::microseconds>(now - at_).count();
    left_us_ += static_cast<double>(passed_us) * static_cast<double>(share_ppm) / 1e6;
  }
  left_us_ = std::min(left_us_, bound);
  at_ = now;
  return static_cast<long long>(std::floor(left_us_));
}

ThreadWaits& thread_waits() noexcept {
  thread_local ThreadWaits waits;
  return waits;
}

namespace testing {
Returns& returns() noexcept {
  thread_local Returns counted;
  return counted;
}

std::atomic<long long> waits_begun{0};
}  // namespace testing

}  // namespace kestrum::host_collector
