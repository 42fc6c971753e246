// A caller's error carried through core code is released once, by its own
// runtime: at once where that runtime allows it, else when the boundary
// next may.
#include "core/caller_error.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <utility>

using namespace kestrum;

namespace {

bool g_releasable = false;
int g_released = 0;

const CallerError::Runtime kRuntime{
    []() noexcept { return g_releasable; },
    [](void* object) { g_released += *static_cast<int*>(object); },
};

struct Case {
  const char* name;
  bool releasable;
  int released_when_dropped;
};

class CallerErrorTest : public ::testing::TestWithParam<Case> {};

TEST_P(CallerErrorTest, ReleasedOnceByItsRuntime) {
  g_releasable = GetParam().releasable;
  g_released = 0;
  int original = 1;
  {
    std::exception_ptr kept;
    try {
      throw CallerError("handler failed", &original, kRuntime);
    } catch (const CallerError& e) {
      EXPECT_STREQ(e.what(), "handler failed");
      kept = std::current_exception();
      CallerError copy = e;  // copies share the one original
      EXPECT_EQ(copy.original(), &original);
    }
    EXPECT_EQ(g_released, 0);
  }
  EXPECT_EQ(g_released, GetParam().released_when_dropped);
  release_dropped();
  release_dropped();
  EXPECT_EQ(g_released, 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, CallerErrorTest,
                         ::testing::Values(Case{"AtOnce", true, 1}, Case{"QueuedUntilAllowed", false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
