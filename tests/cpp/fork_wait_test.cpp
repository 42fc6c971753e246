// fork() and native work: a fork waits until every thread inside native work
// has reached a step or left, holds it there until the fork is done, and goes
// ahead past a thread stuck in its step, which the child then knows. Each
// worker holds a lock of its own inside its steps, a stand-in for the lock a
// C library takes inside a call: a child forked in the middle of a step would
// find it taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/errors.hpp"
#include "core/exit_gate.hpp"
#include "core/fork_safe_mutex.hpp"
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

// What a child forked now answers: 0 it uses native work, 1 it does not
// know that its fork went past a stuck thread, 2 it knows but does not
// refuse, 3 it refuses.
int child_refuses() {
  return fork_child::forked_now([] {
    const bool knows = exit_gate::forked_past_native_work();
    try {
      exit_gate::refuse_if_forked_past_native_work();
    } catch (const RuntimeError&) { return knows ? 3 : 1; }
    return knows ? 2 : 0;
  });
}

std::mutex g_never_free;

// Steps that never end, each way a step can be stuck.
struct Stuck {
  const char* name;
  void (*step)(Workers&);
};
const Stuck kStuck[] = {
    {"Asleep",
     [](Workers& w) {
       exit_gate::Inside inside;
       ++w.steps;
       while (!w.stop) std::this_thread::sleep_for(1ms);
     }},
    {"Running",
     [](Workers& w) {
       exit_gate::Inside inside;
       ++w.steps;
       while (!w.stop) busy(1ms);
     }},
    {"WaitingForALock",
     [](Workers& w) {
       exit_gate::Inside inside;
       ++w.steps;
       std::lock_guard never(g_never_free);
     }},
};

class ForkPastStuckThread : public ::testing::TestWithParam<Stuck> {};

TEST_P(ForkPastStuckThread, GoesAheadOnceTheThreadsOwnTimePassesTheBound) {
  exit_gate::testing::set_fork_wait(300ms);
  g_never_free.lock();
  int code = -1;
  Clock::duration took{};
  {
    Workers workers;
    workers.start(GetParam().step);
    workers.wait_for_steps(1);
    const auto begun = Clock::now();
    code = child_refuses();
    took = Clock::now() - begun;
    workers.stop = true;
    g_never_free.unlock();
  }
  exit_gate::testing::set_fork_wait(exit_gate::kForkWait);
  EXPECT_EQ(code, 3) << "0: the fork waited for it, 1: the child does not know, 2: it does not refuse";
  EXPECT_GE(took, 300ms);
  // This process is not the child.
  EXPECT_FALSE(exit_gate::forked_past_native_work());
  EXPECT_NO_THROW(exit_gate::refuse_if_forked_past_native_work());
}

INSTANTIATE_TEST_SUITE_P(Steps, ForkPastStuckThread, ::testing::ValuesIn(kStuck),
                         [](const auto& info) { return std::string(info.param.name); });

std::chrono::nanoseconds own_processor_time() {
  struct timespec ts {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A thread that only waits for a processor is not stuck, however long its
// step takes by the clock: it shares one processor, at the lowest priority,
// with a busy thread, and gets a sliver of it.
TEST(ForkWaitTest, WaitsForAThreadThatOnlyWaitsForAProcessor) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &allowed)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  exit_gate::testing::set_fork_wait(200ms);
  std::atomic<bool> starved{true};
  int code = -1;
  Clock::duration took{};
  {
    Workers workers;
    workers.start([&](Workers& w) {
      (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      while (!w.stop) busy(1ms);
    });
    workers.start([&](Workers& w) {
      const struct sched_param none {};
      starved = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0 &&
                pthread_setschedparam(pthread_self(), SCHED_IDLE, &none) == 0;
      exit_gate::Inside inside;
      while (!w.stop) {
        {
          std::lock_guard step(g_in_steps);
          // 3 ms of its own processor time: a second or so by the clock
          for (auto until = own_processor_time() + 3ms; own_processor_time() < until;) {
          }
        }
        ++w.steps;
        exit_gate::checkpoint();
      }
    });
    workers.wait_for_steps(1);
    const auto begun = Clock::now();
    code = fork_child::forked_now([] {
      if (!g_in_steps.try_lock()) return 1;
      return exit_gate::forked_past_native_work() ? 2 : 0;
    });
    took = Clock::now() - begun;
  }
  exit_gate::testing::set_fork_wait(exit_gate::kForkWait);
  if (!starved) GTEST_SKIP() << "no processor or priority could be set";
  EXPECT_EQ(code, 0) << "1: a lock was taken, 2: the fork went ahead of the step; fork took "
                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Two forks at once, one past a stuck thread and one after it: each child
// knows whether its own fork went past. The first fork is held after its
// wait, in the handler that takes the ForkSafeMutexes, until the second has
// begun.
TEST(ForkWaitTest, EachOfTwoForksAtOnceTellsItsOwnChild) {
  exit_gate::testing::set_fork_wait(200ms);
  ForkSafeMutex held_by_test;
  held_by_test.lock();
  std::atomic<int> first_code{-1};
  int second_code = -1;
  {
    Workers stuck;
    stuck.start(kStuck[0].step);
    stuck.wait_for_steps(1);
    std::thread first([&] { first_code = child_refuses(); });
    std::this_thread::sleep_for(1s);  // past its wait, held at the mutex
    stuck.stop = true;
    for (auto& t : stuck.threads) t.join();
    stuck.threads.clear();
    std::thread second([&] { second_code = child_refuses(); });
    std::this_thread::sleep_for(100ms);  // at the mutexes behind the first
    held_by_test.unlock();
    first.join();
    second.join();
  }
  exit_gate::testing::set_fork_wait(exit_gate::kForkWait);
  EXPECT_EQ(first_code.load(), 3);
  EXPECT_EQ(second_code, 0);
}

// A thread that holds a ForkSafeMutex, which a fork's handlers take, must
// never wait for a fork: the test builds end the process wherever such a
// thread may, fork or not. Each row runs in a child, once with the mutex
// held (it ends with SIGABRT) and once without (it exits 0).
struct WaitPoint {
  const char* name;
  void (*reach)();
};
const WaitPoint kWaitPoints[] = {
    {"EnteringNativeWork", [] { exit_gate::Inside inside; }},
    {"Checkpoint",
     [] {
       exit_gate::Inside inside;
       exit_gate::checkpoint();
     }},
    {"SystemWait",
     [] {
       exit_gate::Inside inside;
       exit_gate::SystemWait in_system;
     }},
    {"EndOfAWait",
     [] {
       exit_gate::Inside inside;
       exit_gate::Waiting waiting;
     }},
};

class ForkWaitPoint : public ::testing::TestWithParam<WaitPoint> {};

TEST_P(ForkWaitPoint, EndsTheTestBuildWhereAHolderOfAForkSafeMutexMayWait) {
  ForkSafeMutex mutex;
  for (bool held : {false, true}) {
    const int code = fork_child::forked_now([&] {
      const int quiet = open("/dev/null", O_WRONLY);
      if (quiet >= 0) dup2(quiet, 2);
      if (held) {
        // Where the point comes inside the hold (a Waiting scope ends
        // after the lock is taken) it is reached with the mutex held.
        std::lock_guard hold(mutex);
        GetParam().reach();
      } else {
        GetParam().reach();
      }
      return 0;
    });
    EXPECT_EQ(code, held ? 100 : 0) << (held ? "held: the process went on" : "not held: the process ended");
  }
}

INSTANTIATE_TEST_SUITE_P(Points, ForkWaitPoint, ::testing::ValuesIn(kWaitPoints),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
