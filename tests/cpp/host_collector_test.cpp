// A thread's share of time for its waits on other threads' collections, and
// whether what it made in one is a part worth a wait.
#include "core/host_collector.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrum::host_collector {
namespace {

using std::chrono::microseconds;

constexpr long long kBound = 5000;     // us
constexpr long long kTenth = 100000;   // ppm

TEST(WaitShare, StartsEmptyAndEarnsItsShareOfTheTimePassedUpToTheBound) {
  WaitShare share;
  const Clock::time_point t0{};
  EXPECT_EQ(share.left(t0, kBound, kTenth), 0);
  EXPECT_EQ(share.left(t0 + microseconds(10000), kBound, kTenth), 1000);
  EXPECT_EQ(share.left(t0 + microseconds(40000), kBound, kTenth), 4000);
  share.spend(4000);
  EXPECT_EQ(share.left(t0 + microseconds(40000), kBound, kTenth), 0);
  // Never more than the bound, however long it ran.
  EXPECT_EQ(share.left(t0 + microseconds(10'000'000'000LL), kBound, kTenth), kBound);
}

TEST(WaitShare, AWaitBeyondWhatWasLeftIsOwedAndPaidBackFirst) {
  WaitShare share;
  const Clock::time_point t0{};
  EXPECT_EQ(share.left(t0, kBound, kTenth), 0);
  share.spend(kBound);
  EXPECT_EQ(share.left(t0 + microseconds(20000), kBound, kTenth), -3000);
  EXPECT_EQ(share.left(t0 + microseconds(50000), kBound, kTenth), 0);
  EXPECT_EQ(share.left(t0 + microseconds(51000), kBound, kTenth), 100);
}

TEST(WaitShare, WaitsTakeAtMostTheShareOfARunOfAnyLengthPlusOneBound) {
  // A thread that begins a wait whenever it owes nothing, each the whole
  // bound, then runs for 1 ms: what it waited, young and over a minute.
  for (const auto run : {std::chrono::microseconds(1000), std::chrono::microseconds(60'000'000)}) {
    WaitShare share;
    Clock::time_point now{};
    const Clock::time_point end = now + run;
    long long waited = 0;
    while (now < end) {
      if (share.left(now, kBound, kTenth) >= 0) {
        share.spend(kBound);
        waited += kBound;
        now += microseconds(kBound);
      }
      now += microseconds(1000);
    }
    const long long ran = std::chrono::duration_cast<microseconds>(now - Clock::time_point{}).count();
    EXPECT_LE(waited, ran / 10 + kBound) << ran;
    EXPECT_GE(waited, ran / 10 - kBound) << ran;
  }
}

TEST(WaitShare, ALowerBoundCapsWhatWasEarnedBefore) {
  WaitShare share;
  const Clock::time_point t0{};
  EXPECT_EQ(share.left(t0, kBound, kTenth), 0);
  EXPECT_EQ(share.left(t0 + microseconds(100000), kBound, kTenth), kBound);
  EXPECT_EQ(share.left(t0 + microseconds(100001), 1000, kTenth), 1000);
}

// made, count (all threads' objects since the collection began), feeders
struct Part {
  long long made, count, feeders;
  bool worth_a_wait;
};

TEST(MadeItsPart, AtLeastAQuarterOfAnEvenShareAmongTheFeeders) {
  for (const Part& p : {
           Part{0, 800, 1, false},        // made nothing
           Part{-50, 800, 1, false},      // freed more than it made
           Part{200, 800, 1, true},       // a quarter of it all
           Part{199, 800, 1, false},      // beside a thread keeping data
           Part{3, 100'000, 1, false},    // a task's few objects beside it
           Part{100, 800, 8, true},       // eight threads feeding it alike
           Part{25, 800, 8, true},        // one of them that made a quarter of its share
           Part{24, 800, 8, false},
           Part{30, 800, 40, true},       // forty, fewer objects each
           Part{5, 3, 1, true},           // more than the count: others freed objects
       }) {
    EXPECT_EQ(made_its_part(p.made, p.count, p.feeders), p.worth_a_wait)
        << p.made << " of " << p.count << " among " << p.feeders;
  }
}

TEST(Feeders, CountedForTheirCollectionOnly) {
  constexpr long long kCollection = 1'000'000'007;
  count_feeder(kCollection);
  count_feeder(kCollection);
  count_feeder(kCollection);
  EXPECT_EQ(feeders_of(kCollection), 3);
  // A look from a thread whose collection has ended: none counted there.
  EXPECT_EQ(feeders_of(kCollection - 1), 1);
  // The next collection counts from its first feeder.
  count_feeder(kCollection + 1);
  EXPECT_EQ(feeders_of(kCollection + 1), 1);
  EXPECT_EQ(feeders_of(kCollection), 1);
}

}  // namespace
}  // namespace kestrum::host_collector
