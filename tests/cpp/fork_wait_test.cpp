// fork() and native work: a fork waits until every thread inside native work
// has reached a step or left, holds it there until the fork is done, and goes
// ahead past its bound, which the child then knows. Each worker holds a lock
// of its own inside its steps, a stand-in for the lock a C library takes
// inside a call: a child forked in the middle of a step would find it taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/exit_gate.hpp"
#include "core/read_file.hpp"
#include "fork_child.hpp"

using namespace kestrum;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Busy for `d`, as a call into a C library is: no allocation, no wait.
void busy(Clock::duration d) {
  for (auto until = Clock::now() + d; Clock::now() < until;) {
  }
}

struct Workers {
  std::atomic<bool> stop{false};
  std::atomic<long> steps{0};
  std::vector<std::thread> threads;

  template <class F>
  void start(F run) {
    threads.emplace_back([this, run] { run(*this); });
  }
  // Until each of them has taken some steps.
  void wait_for_steps(long n) {
    for (auto until = Clock::now() + 20s; steps.load() < n && Clock::now() < until;) std::this_thread::sleep_for(1ms);
  }
  ~Workers() {
    stop = true;
    for (auto& t : threads) t.join();
  }
};

// Locks that a child must find free.
std::mutex g_in_steps, g_in_stretches;

// Steps of one long stretch of native work, a checkpoint after each.
void steps_in_one_stretch(Workers& w) {
  exit_gate::Inside inside;
  while (!w.stop) {
    {
      std::lock_guard step(g_in_steps);
      busy(200us);
    }
    ++w.steps;
    exit_gate::checkpoint();
  }
}

// Short stretches one after another, each one step without a checkpoint.
void stretch_after_stretch(Workers& w) {
  while (!w.stop) {
    exit_gate::Inside inside;
    std::lock_guard step(g_in_stretches);
    busy(200us);
    ++w.steps;
  }
}

TEST(ForkWaitTest, ChildFindsNoLockTakenInsideAnotherThreadsStep) {
  Workers workers;
  workers.start(steps_in_one_stretch);
  workers.start(stretch_after_stretch);
  workers.wait_for_steps(20);
  Clock::duration longest{};
  for (int n = 0; n < 100; ++n) {
    const auto begun = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
      const bool free = g_in_steps.try_lock() && g_in_stretches.try_lock();
      _exit(!free ? 1 : exit_gate::forked_past_native_work() ? 2 : 0);
    }
    ASSERT_GT(child, 0);
    longest = std::max(longest, Clock::now() - begun);
    ASSERT_EQ(fork_child::exit_code_of(child), 0) << "fork " << n << ": 1 a lock was taken, 2 the fork went ahead";
  }
  // A step, not the bound; far beyond a step also on a loaded machine.
  EXPECT_LT(longest, 2s);
  // Held only for the forks: the workers went on.
  const long after = workers.steps.load();
  workers.wait_for_steps(after + 20);
  EXPECT_GE(workers.steps.load(), after + 20);
}

TEST(ForkWaitTest, WaitsAndSystemWaitsAreNotWaitedFor) {
  exit_gate::testing::set_fork_wait(10s);
  std::mutex held_by_test;
  held_by_test.lock();
  // A file read that waits for a writer, as a key file swapped for a FIFO
  // makes a key ring's write wait.
  const std::string fifo = ::testing::TempDir() + "/fork-wait-" + std::to_string(getpid());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Workers workers;
  workers.start([&](Workers& w) {
    exit_gate::Inside inside;
    ++w.steps;
    (void)read_file(fifo);
  });
  workers.start([&](Workers& w) {
    exit_gate::Inside inside;
    exit_gate::Waiting waiting;
    ++w.steps;
    std::lock_guard wait_for(held_by_test);
  });
  workers.start([](Workers& w) {
    exit_gate::Inside inside;
    exit_gate::SystemWait polling;
    ++w.steps;
    while (!w.stop) std::this_thread::sleep_for(1ms);
  });
  workers.wait_for_steps(3);
  std::this_thread::sleep_for(50ms);  // into the FIFO's open
  const auto begun = Clock::now();
  const int code = fork_child::forked_now([] { return exit_gate::forked_past_native_work() ? 1 : 0; });
  const auto took = Clock::now() - begun;
  held_by_test.unlock();
  {
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    close(writer);
  }
  unlink(fifo.c_str());
  exit_gate::testing::set_fork_wait(exit_gate::kForkWait);
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, 5s);
}

TEST(ForkWaitTest, GoesAheadPastItsBoundAndTheChildRefusesNativeWork) {
  exit_gate::testing::set_fork_wait(300ms);
  Workers workers;
  workers.start([](Workers& w) {
    exit_gate::Inside inside;
    ++w.steps;
    while (!w.stop) std::this_thread::sleep_for(1ms);  // a step that never ends
  });
  workers.wait_for_steps(1);
  const auto begun = Clock::now();
  const int code = fork_child::forked_now([] {
    if (!exit_gate::forked_past_native_work()) return 1;
    try {
      exit_gate::refuse_if_forked_past_native_work();
    } catch (const RuntimeError&) { return 0; }
    return 2;
  });
  const auto took = Clock::now() - begun;
  exit_gate::testing::set_fork_wait(exit_gate::kForkWait);
  EXPECT_EQ(code, 0) << "1: the child does not know, 2: it does not refuse";
  EXPECT_GE(took, 300ms);
  EXPECT_FALSE(exit_gate::forked_past_native_work());
  EXPECT_NO_THROW(exit_gate::refuse_if_forked_past_native_work());
}

}  // namespace
