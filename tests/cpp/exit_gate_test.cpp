#include "core/exit_gate.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace kestrum;
using namespace std::chrono_literals;

namespace {

// Where the case's worker thread got to.
std::atomic<int> g_step{0};
std::mutex g_held;

void wait_for_step(int step) {
  while (g_step.load() < step) std::this_thread::sleep_for(1ms);
}

void start(void (*work)()) {
  std::thread(work).detach();
  wait_for_step(1);
}

// Each case runs in a child process: closing the gate is for good. `start`
// puts a worker where the case wants it, `after` checks what the worker did
// once the gate closed (false: a fault).
struct Case {
  const char* name;
  void (*start)();
  bool all_left;                    // what close() answers
  std::chrono::milliseconds bound;  // close()'s
  bool (*after)();
};

// A worker that leaves does so within milliseconds: only a hang uses this
// up, also on a loaded machine.
constexpr std::chrono::milliseconds kHang = 20s;

const Case kCases[] = {
    {"work with steps parks at the next one",
     [] {
       start([] {
         exit_gate::Inside inside;
         for (g_step = 1;; std::this_thread::sleep_for(1ms)) exit_gate::checkpoint();
       });
     },
     true, kHang, [] { return exit_gate::inside_count() == 0; }},
    {"work without steps is waited for up to the bound",
     [] {
       start([] {
         exit_gate::Inside inside;
         for (g_step = 1;;) std::this_thread::sleep_for(1ms);
       });
     },
     false, 1000ms, [] { return exit_gate::inside_count() == 1; }},
    {"a wait is not waited for, and parks where it ends",
     [] {
       g_held.lock();
       start([] {
         exit_gate::Inside inside;
         g_step = 1;
         {
           exit_gate::Waiting waiting;
           std::lock_guard lock(g_held);
         }
         g_step = 2;
       });
     },
     true, kHang,
     [] {
       g_held.unlock();
       std::this_thread::sleep_for(100ms);
       return g_step == 1;
     }},
    {"nested work counts once",
     [] {
       start([] {
         exit_gate::Inside outer;
         exit_gate::Inside inner;
         for (g_step = 1;; std::this_thread::sleep_for(1ms)) exit_gate::checkpoint();
       });
     },
     true, kHang, [] { return exit_gate::inside_count() == 0; }},
    {"work begun after the close parks at once", [] { g_step = 1; }, true, kHang,
     [] {
       std::thread([] {
         exit_gate::Inside inside;
         g_step = 2;
       }).detach();
       std::this_thread::sleep_for(100ms);
       return g_step == 1 && exit_gate::inside_count() == 0;
     }},
    {"a child of fork() does not wait for its parent's threads",
     [] {
       start([] {
         exit_gate::Inside inside;
         for (g_step = 1;;) std::this_thread::sleep_for(1ms);
       });
       // The rest of the case runs in the child; the parent ends here.
       if (pid_t child = fork(); child != 0) {
         int status = 0;
         waitpid(child, &status, 0);
         _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
       }
     },
     true, kHang, [] { return exit_gate::inside_count() == 0; }},
};

class ExitGateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExitGateTest, ClosesAsTheCaseExpects) {
  const Case& c = GetParam();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    c.start();
    const auto begun = std::chrono::steady_clock::now();
    const bool all_left = exit_gate::close(c.bound);
    const auto took = std::chrono::steady_clock::now() - begun;
    if (all_left != c.all_left) _exit(1);
    // One left inside is waited for up to the bound, not for good.
    if (took > c.bound + kHang) _exit(2);
    if (!exit_gate::closed()) _exit(3);
    _exit(c.after() ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: close() answered otherwise, 2: too late, 4: the worker went on";
}

INSTANTIATE_TEST_SUITE_P(Cases, ExitGateTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
});

}  // namespace

namespace {

// The exit's waits share one bound: what one waited, the next may not.
TEST(ExitWait, WaitsShareOneBound) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto begun = std::chrono::steady_clock::now();
    const auto first = exit_gate::exit_wait([](std::chrono::milliseconds bound) {
      std::this_thread::sleep_for(300ms);
      return bound;
    });
    // However long a loaded machine made the first wait: no more than that.
    const auto waited = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
    const auto second = exit_gate::exit_wait([](std::chrono::milliseconds bound) { return bound; });
    if (first != exit_gate::kExitWait) _exit(1);
    if (second > exit_gate::kExitWait - 300ms || second < exit_gate::kExitWait - waited) _exit(2);
    exit_gate::exit_wait_spent(exit_gate::kExitWait);
    _exit(exit_gate::exit_wait_left() == 0ms ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the first bound, 2: the second bound, 3: what is left when all is spent";
}

}  // namespace

namespace {

// A thread its host ends inside run_or_park (pthread_exit(), an unwind
// without a C++ exception) parks there: also while another exception is
// being handled, where a handler of that unwind would end the process, and
// while one is on its way out. What f throws itself leaves as usual.
// Set at run time, so that the compiler cannot know that the host ends the
// thread (it would then take the code after that for dead).
std::atomic<bool> g_host_ends{false};

void ended_in_run_or_park() {
  exit_gate::run_or_park([] {
    if (g_host_ends) pthread_exit(nullptr);
  });
}

struct EndsOnItsWayOut {
  ~EndsOnItsWayOut() { ended_in_run_or_park(); }
};

struct Ending {
  const char* name;
  void (*thread)();
  bool past_park_points = false;  // parked by the last guard only
};

const Ending kEndings[] = {
    {"plain", ended_in_run_or_park},
    {"at_a_park_point_inside_a_last_guard", [] { exit_gate::last_guard(ended_in_run_or_park); }},
    {"by_the_last_guard_only",
     [] {
       exit_gate::last_guard([] {
         if (g_host_ends) pthread_exit(nullptr);
       });
     },
     true},
    {"inside_a_handler",
     [] {
       try {
         throw std::runtime_error("being translated");
       } catch (const std::exception&) { ended_in_run_or_park(); }
     }},
    {"while_an_exception_leaves",
     [] {
       try {
         EndsOnItsWayOut guard;
         throw std::runtime_error("on its way out");
       } catch (const std::exception&) {}
     }},
};

class RunOrParkTest : public ::testing::TestWithParam<Ending> {};

// The system id of the case's thread, which it notes before it is ended.
std::atomic<long> g_ended_tid{0};

TEST_P(RunOrParkTest, AThreadEndedInsideParks) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    g_host_ends = true;
    std::thread([thread = GetParam().thread] {
      g_ended_tid = static_cast<long>(gettid());
      thread();
    }).detach();
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (exit_gate::parked_count() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(1ms);
    if (exit_gate::parked_count() != 1) _exit(1);
    // The noted id names that thread: not the main thread's, nor any other.
    const std::vector<long> expected =
        GetParam().past_park_points ? std::vector<long>{g_ended_tid.load()} : std::vector<long>{};
    if (exit_gate::testing::past_park_points() != expected) _exit(2);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "1: the thread did not park; 2: the ids noted past park points are not that thread's alone (or not none)";
}

INSTANTIATE_TEST_SUITE_P(Endings, RunOrParkTest, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunOrPark, WhatFThrowsLeaves) {
  EXPECT_THROW(exit_gate::run_or_park([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  int value = 7;
  EXPECT_EQ(&exit_gate::run_or_park([&]() -> int& { return value; }), &value);
  EXPECT_EQ(exit_gate::parked_count(), 0);
}

}  // namespace
