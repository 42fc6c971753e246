#include "core/fork_checked_mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "fork_child.hpp"

using namespace kestrum;
using fork_child::forked_now;
using namespace std::chrono_literals;

namespace {

constexpr const char* kHeldAtFork = "the test's mutex was in use by another thread when the process forked";

// 0 when both ways of taking the mutex throw the refusal at once.
int refuses(ForkCheckedMutex& mutex) {
  auto refused = [](const std::function<void()>& take) {
    try {
      take();
      return false;
    } catch (const RuntimeError& e) { return std::string(e.what()) == kHeldAtFork; }
  };
  if (!refused([&] { (void)mutex.try_lock(); })) return 1;
  if (!refused([&] { mutex.lock(); })) return 2;
  return 0;
}

// 0 when a thread of the caller's process waits in lock() while the caller
// holds the mutex and takes it once the caller lets go.
int waiter_gets_it(ForkCheckedMutex& mutex) {
  mutex.lock();
  std::atomic<bool> waiting{false}, got{false};
  std::thread waiter([&] {
    waiting = true;
    std::lock_guard hold(mutex);
    got = true;
  });
  while (!waiting) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  const bool early = got;
  mutex.unlock();
  waiter.join();
  return early ? 1 : got ? 0 : 2;
}

TEST(ForkCheckedMutex, HeldByAnotherThreadAtTheForkChildRefusesAtOnce) {
  ForkCheckedMutex mutex(kHeldAtFork);
  std::atomic<bool> holding{false}, release{false};
  std::thread holder([&] {
    std::lock_guard hold(mutex);
    holding = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  while (!holding) std::this_thread::sleep_for(1ms);
  // A waiter of the parent is gone in the child as well. (Forked while it
  // only waits: under the address sanitizer a child may find the
  // allocator's lock taken by a thread that was allocating.)
  std::atomic<bool> waiting{false};
  std::thread waiter([&] {
    waiting = true;
    std::lock_guard hold(mutex);
  });
  while (!waiting) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(forked_now([&] {
              // Refused for good, also after the first refusal.
              if (int code = refuses(mutex)) return code;
              return refuses(mutex) == 0 ? 0 : 20;
            }),
            0);
  release = true;
  holder.join();
  waiter.join();
  EXPECT_EQ(waiter_gets_it(mutex), 0);  // the parent's goes on as before
}

TEST(ForkCheckedMutex, FreeAtTheForkChildUsesIt) {
  ForkCheckedMutex mutex(kHeldAtFork);
  std::thread user([&] {
    for (int i = 0; i < 100; ++i) std::lock_guard hold(mutex);
  });
  user.join();
  EXPECT_EQ(forked_now([&] { return waiter_gets_it(mutex); }), 0);
}

TEST(ForkCheckedMutex, ForkingThreadKeepsItsHoldInTheChild) {
  ForkCheckedMutex mutex(kHeldAtFork);
  std::lock_guard hold(mutex);
  EXPECT_EQ(forked_now([&] {
              if (!mutex.try_lock()) return 1;  // its own, taken again
              mutex.unlock();
              mutex.unlock();  // the hold of the parent's frame above ends
              return waiter_gets_it(mutex) == 0 ? 0 : 2;
            }),
            0);
}

TEST(ForkCheckedMutex, HolderTakesItAgainOthersWaitForTheLastUnlock) {
  ForkCheckedMutex mutex(kHeldAtFork);
  mutex.lock();
  ASSERT_TRUE(mutex.try_lock());
  std::atomic<int> other{-1};
  auto try_from_another_thread = [&] {
    std::thread([&] {
      other = mutex.try_lock() ? 1 : 0;
      if (other == 1) mutex.unlock();
    }).join();
    return other.load();
  };
  EXPECT_EQ(try_from_another_thread(), 0);
  mutex.unlock();
  EXPECT_EQ(try_from_another_thread(), 0);
  mutex.unlock();
  EXPECT_EQ(try_from_another_thread(), 1);
  EXPECT_EQ(waiter_gets_it(mutex), 0);
}

// A caller that comes after the fork began to wait, and one that was
// waiting before it, both get the mutex only after the fork has let it go:
// callers that keep taking it never hold the fork up.
TEST(ForkCheckedMutex, ForkWaitsOnlyForTheHolder) {
  ForkCheckedMutex mutex(kHeldAtFork);
  std::atomic<bool> inside{false}, leave{false}, forked{false}, fork_let_go{false};
  std::atomic<int> late_callers_before_fork{0};
  std::thread holder([&] {
    std::lock_guard hold(mutex);
    inside = true;
    while (!leave) std::this_thread::sleep_for(1ms);
  });
  while (!inside) std::this_thread::sleep_for(1ms);
  auto caller = [&] {
    std::lock_guard hold(mutex);
    if (!fork_let_go) ++late_callers_before_fork;
  };
  std::thread waiting_before(caller);
  std::thread fork([&] {
    mutex.lock_for_fork();
    forked = true;
    std::this_thread::sleep_for(20ms);
    fork_let_go = true;
    mutex.unlock();
  });
  std::this_thread::sleep_for(20ms);
  std::thread coming_after(caller);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(forked);
  leave = true;
  holder.join();
  fork.join();
  waiting_before.join();
  coming_after.join();
  EXPECT_TRUE(forked);
  EXPECT_EQ(late_callers_before_fork, 0);
}

// The fork's hold across fork(), made inside a call of the forking thread's
// own: the child takes it again as its holder (a hook of the program's
// before the library's), lets go of the fork's hold and the call's, and
// another thread then takes it, no waiter of the parent's in the way.
TEST(ForkCheckedMutex, ChildKeepsTheForksHold) {
  ForkCheckedMutex mutex(kHeldAtFork);
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) std::lock_guard hold(mutex);
  });
  mutex.lock();  // a call of the forking thread's own
  mutex.lock_for_fork();
  EXPECT_EQ(forked_now([&] {
              const bool held = mutex.try_lock();
              if (held) mutex.unlock();
              mutex.unlock();  // the fork's hold
              mutex.unlock();  // the call goes on and ends
              std::atomic<bool> taken{false};
              std::thread other([&] {
                taken = mutex.try_lock_for(std::chrono::milliseconds(10000));
                if (taken) mutex.unlock();
              });
              other.join();
              return held && taken ? 0 : 1;
            }),
            0);
  mutex.unlock();
  mutex.unlock();
  stop = true;
  waiter.join();
}

TEST(ForkCheckedMutex, TimedTakeGivesUp) {
  ForkCheckedMutex mutex(kHeldAtFork);
  std::lock_guard hold(mutex);
  std::atomic<bool> taken{true};
  std::thread([&] { taken = mutex.try_lock_for(10ms); }).join();
  EXPECT_FALSE(taken);
}

}  // namespace
