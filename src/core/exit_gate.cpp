#include "core/exit_gate.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <climits>
#include <cstdint>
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

// Forks waiting for native work to reach a step, sequentially consistent
// with g_inside as g_closed is: a thread that enters either sees the fork
// or is seen inside by it.
std::atomic<int> g_forking{0};
// Forks ended: the word that threads held up by one sleep on. A futex keeps
// no record of its sleepers that a child could find stale.
std::atomic<std::uint32_t> g_forks_ended{0};

// Of the threads inside, those in a SystemWait: a fork goes ahead of them.
std::atomic<int> g_system_waits{0};

void wait_while_forking() noexcept {
  for (;;) {
    const std::uint32_t seen = g_forks_ended.load();
    if (g_forking.load() == 0) return;
    (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&g_forks_ended), FUTEX_WAIT_PRIVATE, seen, nullptr,
                  nullptr, 0);
  }
}

void enter() {
  for (;;) {
    g_inside.fetch_add(1);
    if (g_closed.load()) park();
    if (g_forking.load() == 0) return;
    g_inside.fetch_sub(1);
    wait_while_forking();
  }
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

// How long a fork waits for native work; the tests shorten it.
std::atomic<long long> g_fork_wait_ms{kForkWait.count()};
// Set by the forking thread when its wait ran out, until the fork is done.
bool g_fork_ran_out = false;
// In a child: a fork it descends from went ahead of native work.
bool g_forked_past = false;

void before_fork() noexcept {
  g_forking.fetch_add(1);
  detail::g_armed.fetch_add(1);
  // A thread that forks from inside native work (none of the library's
  // does) does not wait for itself.
  const int own = t_counted ? 1 : 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_fork_wait_ms.load());
  // Polled: threads that reach a step owe the fork no wake-up, and steps
  // last microseconds to milliseconds.
  // g_inside first: a thread that leaves its system call meanwhile is
  // then still counted as working, never the other way round.
  while (g_inside.load() - g_system_waits.load() > own) {
    if (std::chrono::steady_clock::now() >= until) {
      g_fork_ran_out = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void after_fork_in_parent() noexcept {
  g_fork_ran_out = false;
  detail::g_armed.fetch_sub(1);
  // The count first: a thread that finds the word moved finds the fork over.
  g_forking.fetch_sub(1);
  g_forks_ended.fetch_add(1);
  (void)syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&g_forks_ended), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
                nullptr, 0);
}

// The threads held up are the parent's: the child has none of them.
void after_wait_in_child() noexcept {
  if (g_fork_ran_out) g_forked_past = true;
  g_system_waits.store(0);
  g_fork_ran_out = false;
  detail::g_armed.fetch_sub(1);
  g_forking.store(0);
}

// Registered with the first native work, after every handler the library
// registers as it loads: fork() runs the handlers that prepare it in the
// reverse order, so this wait comes before any of them holds a lock (a
// ForkSafeMutex) that a thread inside native work may need to reach its
// step. Where registering fails (no memory), forks do not wait.
void watch_forks() {
  static const bool watching = pthread_atfork(before_fork, after_fork_in_parent, after_wait_in_child) == 0;
  (void)watching;
}

}  // namespace

Inside::Inside() : outer_counted_(t_counted) {
  if (outer_counted_) return;
  watch_forks();
  t_counted = true;
  enter();
}

Inside::~Inside() {
  if (outer_counted_) return;
  t_counted = false;
  leave();
}

SystemWait::SystemWait() noexcept : counted_(t_counted) {
  if (counted_) g_system_waits.fetch_add(1);
}

// Back from the system: a fork that went ahead is waited out before the
// thread calls into a library again.
SystemWait::~SystemWait() {
  if (!counted_) return;
  g_system_waits.fetch_sub(1);
  if (g_forking.load() != 0) {
    const int err = errno;  // the system call's, read after this scope
    leave();
    wait_while_forking();
    enter();
    errno = err;
  }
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
  if (t_counted && g_forking.load() != 0) {
    leave();
    wait_while_forking();
    enter();
  }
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

bool forked_past_native_work() noexcept { return g_forked_past; }

void refuse_if_forked_past_native_work() {
  if (g_forked_past)
    throw RuntimeError(
        "another thread was inside the library's native work when the process forked, and did not reach a step "
        "within 5 seconds: what it held inside the C libraries may be held for good in this process; start the "
        "child with the 'spawn' or 'forkserver' method");
}

void testing::set_fork_wait(std::chrono::milliseconds bound) noexcept { g_fork_wait_ms.store(bound.count()); }

int inside_count() noexcept { return g_inside.load(); }

int parked_count() noexcept { return g_parked.load(); }

}  // namespace kestrum::exit_gate
