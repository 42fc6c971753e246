#include "core/exit_gate.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

namespace kestrum::exit_gate {

std::atomic<bool> detail::g_closed{false};
std::atomic<int> detail::g_armed{0};

namespace {

using detail::g_closed;

// With detail::g_closed, sequentially consistent: a thread that enters
// either sees the gate closed or is seen inside by close().
std::atomic<int> g_inside{0};

// Threads parked, for tests.
std::atomic<int> g_parked{0};

// Whether this thread is counted in g_inside now.
thread_local bool t_counted = false;

void enter() {
  g_inside.fetch_add(1);
  if (g_closed.load()) park();
}

void leave() noexcept { g_inside.fetch_sub(1); }

// A child of fork() has only the thread that forked: the parent's other
// threads are not inside anything there.
void after_fork_in_child() { g_inside.store(t_counted ? 1 : 0); }

// The pid whose threads the count is kept for, when the child's handler could
// not be registered (for want of memory only): a child then does not wait.
pid_t g_counting_pid = 0;

__attribute__((constructor)) void register_fork_handler() {
  if (pthread_atfork(nullptr, nullptr, after_fork_in_child) != 0) g_counting_pid = getpid();
}

}  // namespace

Inside::Inside() : outer_counted_(t_counted) {
  if (outer_counted_) return;
  t_counted = true;
  enter();
}

Inside::~Inside() {
  if (outer_counted_) return;
  t_counted = false;
  leave();
}

Waiting::Waiting() noexcept : outer_counted_(t_counted) {
  if (!outer_counted_) return;
  t_counted = false;
  leave();
}

Waiting::~Waiting() {
  if (!outer_counted_) return;
  t_counted = true;
  enter();
}

namespace {
// The threads parked by a last_guard, for tests: their system ids.
constexpr int kPastKept = 64;
std::atomic<long> g_past[kPastKept];
std::atomic<int> g_past_count{0};
}  // namespace

void detail::park_past_park_points() noexcept {
  const int slot = g_past_count.fetch_add(1);
  if (slot < kPastKept) g_past[slot].store(static_cast<long>(gettid()));
  park();
}

std::vector<long> testing::past_park_points() {
  std::vector<long> ids;
  const int n = std::min(g_past_count.load(), kPastKept);
  for (int i = 0; i < n; ++i) ids.push_back(g_past[i].load());
  return ids;
}

void park() noexcept {
  g_parked.fetch_add(1);
  if (t_counted) {
    t_counted = false;
    leave();
  }
  for (;;) pause();
}

namespace {
// The count of the calling thread's innermost CheckpointCount, if any.
thread_local long long* t_checkpoints = nullptr;
}  // namespace

void detail::armed_checkpoint() {
  // Pairs with the arming: a thread armed by close() sees the gate closed.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (g_closed.load()) park();
  if (t_checkpoints != nullptr) ++*t_checkpoints;
}

testing::CheckpointCount::CheckpointCount() : outer_(std::exchange(t_checkpoints, &passed_)) {
  detail::g_armed.fetch_add(1);
}

testing::CheckpointCount::~CheckpointCount() {
  detail::g_armed.fetch_sub(1);
  t_checkpoints = outer_;
}

bool close(std::chrono::milliseconds bound) noexcept {
  g_closed.store(true);
  // Never taken back: every checkpoint from now on looks at the gate.
  detail::g_armed.fetch_add(1);
  if (g_counting_pid != 0 && g_counting_pid != getpid()) return true;
  // Polled: a thread that leaves owes nobody a wake-up, and this runs once.
  const auto until = std::chrono::steady_clock::now() + bound;
  while (g_inside.load() > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace {
// Milliseconds of kExitWait not yet waited; below 0 once all are.
std::atomic<long long> g_wait_left{kExitWait.count()};
}  // namespace

std::chrono::milliseconds exit_wait_left() noexcept {
  return std::chrono::milliseconds(std::max(g_wait_left.load(), 0LL));
}

void exit_wait_spent(std::chrono::steady_clock::duration waited) noexcept {
  g_wait_left.fetch_sub(std::chrono::ceil<std::chrono::milliseconds>(waited).count());
}

int inside_count() noexcept { return g_inside.load(); }

int parked_count() noexcept { return g_parked.load(); }

}  // namespace kestrum::exit_gate
