// A thread's share of time for its waits on other threads' collections.
#include "core/host_collector.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrum::host_collector {
namespace {

using std::chrono::microseconds;

constexpr long long kBound = 5000;     // us
constexpr long long kTenth = 100000;   // ppm

TEST(WaitShare, StartsFullAndEarnsBackItsShareOfTheTimePassedUpToTheBound) {
  WaitShare share;
  const Clock::time_point t0{};
  EXPECT_EQ(share.left(t0, kBound, kTenth), kBound);
  share.spend(kBound);
  EXPECT_EQ(share.left(t0, kBound, kTenth), 0);
  EXPECT_EQ(share.left(t0 + microseconds(10000), kBound, kTenth), 1000);
  EXPECT_EQ(share.left(t0 + microseconds(40000), kBound, kTenth), 4000);
  // Never more than the bound, however long it ran.
  EXPECT_EQ(share.left(t0 + microseconds(10'000'000'000LL), kBound, kTenth), kBound);
}

TEST(WaitShare, AWaitThatRanOverIsPaidBackFirst) {
  WaitShare share;
  const Clock::time_point t0{};
  EXPECT_EQ(share.left(t0, kBound, kTenth), kBound);
  share.spend(kBound + 300);
  EXPECT_EQ(share.left(t0 + microseconds(2000), kBound, kTenth), -100);
  EXPECT_EQ(share.left(t0 + microseconds(4000), kBound, kTenth), 100);
}

TEST(WaitShare, WaitsTakeAtMostTheShareOfALongRunPlusOneBound) {
  // A thread that waits whenever it may, as long as it may, then runs for
  // 1 ms: what it waited over a minute.
  WaitShare share;
  Clock::time_point now{};
  const Clock::time_point end = now + std::chrono::seconds(60);
  long long waited = 0;
  while (now < end) {
    const long long left = share.left(now, kBound, kTenth);
    if (left > 0) {
      share.spend(left);
      waited += left;
      now += microseconds(left);
    }
    now += microseconds(1000);
  }
  EXPECT_LE(waited, 60'000'000LL / 10 + kBound);
  EXPECT_GE(waited, 60'000'000LL / 10 - kBound);
}

TEST(WaitShare, ALowerBoundCapsWhatWasEarnedBefore) {
  WaitShare share;
  const Clock::time_point t0{};
  EXPECT_EQ(share.left(t0, kBound, kTenth), kBound);
  EXPECT_EQ(share.left(t0 + microseconds(1), 1000, kTenth), 1000);
}

}  // namespace
}  // namespace kestrum::host_collector
