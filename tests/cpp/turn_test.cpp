#include "core/turn.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

using namespace kestrum;
using namespace std::chrono_literals;

namespace {

// Waits, bounded far beyond any need, until `done`.
bool eventually(const std::atomic<bool>& done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; !done;) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Turn, HolderTakesItAgain) {
  Turn turn;
  turn.lock();
  ASSERT_TRUE(turn.try_lock());
  turn.lock();
  turn.unlock();
  turn.unlock();
  std::atomic<bool> taken{false};
  std::thread other([&] { taken = turn.try_lock_for(10ms); });
  other.join();
  EXPECT_FALSE(taken);
  turn.unlock();
  std::thread again([&] {
    taken = turn.try_lock();
    turn.unlock();
  });
  again.join();
  EXPECT_TRUE(taken);
}

// A caller that comes after the fork began to wait, and one that was
// waiting before it, both get the turn only after the fork has let it go:
// callers that keep taking turns never hold the fork up.
TEST(Turn, ForkWaitsOnlyForTheHolder) {
  Turn turn;
  std::atomic<bool> inside{false}, leave{false}, forked{false}, fork_let_go{false};
  std::atomic<int> late_callers_before_fork{0};
  std::thread holder([&] {
    std::lock_guard hold(turn);
    inside = true;
    while (!leave) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(eventually(inside));
  auto caller = [&] {
    std::lock_guard hold(turn);
    if (!fork_let_go) ++late_callers_before_fork;
  };
  std::thread waiting_before(caller);
  std::thread fork([&] {
    turn.lock_for_fork();
    forked = true;
    std::this_thread::sleep_for(20ms);
    fork_let_go = true;
    turn.unlock();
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

// The child of a fork made while the forking thread held the turn (also
// inside a call of its own) takes it again as its holder before it is
// renewed, and finds it free, with no waiter of the parent's, after.
TEST(Turn, ChildRenewsTheForksHold) {
  static Turn turn;
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) { std::lock_guard hold(turn); }
  });
  turn.lock();  // a call of the forking thread's own
  turn.lock_for_fork();
  pid_t child = fork();
  if (child == 0) {
    bool held = turn.try_lock();  // a hook of the program's, before the renewal
    if (held) turn.unlock();
    turn.renew_in_child();
    turn.unlock();  // the call goes on and ends
    std::atomic<bool> taken{false};
    std::thread other([&] {
      taken = turn.try_lock_for(std::chrono::milliseconds(10000));
      if (taken) turn.unlock();
    });
    other.join();
    _exit(held && taken ? 0 : 1);
  }
  turn.unlock();
  turn.unlock();
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s; waitpid(child, &status, WNOHANG) != child;) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  waiter.join();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
