#include "core/exit_gate.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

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
  bool all_left;  // what close() answers
  std::chrono::milliseconds longest;
  bool (*after)();
};

const Case kCases[] = {
    {"work with steps parks at the next one",
     [] {
       start([] {
         exit_gate::Inside inside;
         for (g_step = 1;; std::this_thread::sleep_for(1ms)) exit_gate::checkpoint();
       });
     },
     true, 500ms, [] { return exit_gate::inside_count() == 0; }},
    {"work without steps is waited for up to the bound",
     [] {
       start([] {
         exit_gate::Inside inside;
         for (g_step = 1;;) std::this_thread::sleep_for(1ms);
       });
     },
     false, 2000ms, [] { return exit_gate::inside_count() == 1; }},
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
     true, 500ms,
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
     true, 500ms, [] { return exit_gate::inside_count() == 0; }},
    {"work begun after the close parks at once",
     [] { g_step = 1; },
     true, 500ms,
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
     true, 500ms, [] { return exit_gate::inside_count() == 0; }},
};

class ExitGateTest : public ::testing::TestWithParam<Case> {};

TEST_P(ExitGateTest, ClosesAsTheCaseExpects) {
  const Case& c = GetParam();
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    c.start();
    const auto begun = std::chrono::steady_clock::now();
    const bool all_left = exit_gate::close(1000ms);
    const auto took = std::chrono::steady_clock::now() - begun;
    if (all_left != c.all_left) _exit(1);
    if (took > c.longest) _exit(2);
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
    const auto first = exit_gate::exit_wait([](std::chrono::milliseconds bound) {
      std::this_thread::sleep_for(300ms);
      return bound;
    });
    const auto second = exit_gate::exit_wait([](std::chrono::milliseconds bound) { return bound; });
    if (first != exit_gate::kExitWait) _exit(1);
    if (second > exit_gate::kExitWait - 300ms || second < exit_gate::kExitWait - 1000ms) _exit(2);
    exit_gate::exit_wait_spent(exit_gate::kExitWait);
    _exit(exit_gate::exit_wait_left() == 0ms ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the first bound, 2: the second bound, 3: what is left when all is spent";
}

}  // namespace
