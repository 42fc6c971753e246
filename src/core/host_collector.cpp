#include "core/host_collector.hpp"

namespace kestrum::host_collector {

int held = -1;

std::atomic<const void*> collecting_thread{nullptr};

std::atomic<long long> wait_bound_us{5000};

namespace testing {
Returns& returns() noexcept {
  thread_local Returns counted;
  return counted;
}

std::atomic<long long> waits_begun{0};
}  // namespace testing

}  // namespace kestrum::host_collector
