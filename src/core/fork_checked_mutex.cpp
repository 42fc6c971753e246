#include "core/fork_checked_mutex.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <mutex>
#include <new>

namespace kestrum {

// Every ForkCheckedMutex alive, for the child's handler, which marks those
// another thread held. Constant-initialized, as ForkSafeMutexes' list is.
struct ForkCheckedMutexes {
  static constinit inline std::mutex list_mutex{};
  static constinit inline ForkCheckedMutex* head = nullptr;

  static void before() noexcept { list_mutex.lock(); }
  static void after_in_parent() noexcept { list_mutex.unlock(); }
  // Each mutex's state is as one thread left it: fork() held every
  // ForkSafeMutex. The parent's waiters are gone with their threads.
  static void after_in_child() noexcept {
    const std::thread::id me = std::this_thread::get_id();
    for (ForkCheckedMutex* m = head; m != nullptr; m = m->next_) {
      if (m->depth_ > 0 && m->holder_ != me) m->orphaned_ = true;
      m->waiters_ = 0;
      m->forks_waiting_ = 0;
    }
    new (&list_mutex) std::mutex();
  }
};

namespace {

__attribute__((constructor)) void register_fork_handlers() {
  // Without them (no memory), a child may wait for good on a mutex that a
  // thread of the parent held, as a child did before they existed.
  (void)pthread_atfork(ForkCheckedMutexes::before, ForkCheckedMutexes::after_in_parent,
                       ForkCheckedMutexes::after_in_child);
}

uint32_t* futex_word(std::atomic<std::uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps while the word holds `seen`, until `until` at most; returns at
// once when it does not, and at a signal or a spurious wake-up.
void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t seen,
                std::optional<std::chrono::steady_clock::time_point> until) {
  struct timespec left {};
  if (until) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*until - std::chrono::steady_clock::now()).count();
    if (ns <= 0) return;
    left.tv_sec = static_cast<time_t>(ns / 1000000000);
    left.tv_nsec = static_cast<long>(ns % 1000000000);
  }
  (void)syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, seen, until ? &left : nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  (void)syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

ForkCheckedMutex::ForkCheckedMutex(const char* held_at_fork) : held_at_fork_(held_at_fork) {
  std::lock_guard hold(ForkCheckedMutexes::list_mutex);
  next_ = ForkCheckedMutexes::head;
  ForkCheckedMutexes::head = this;
}

ForkCheckedMutex::~ForkCheckedMutex() {
  std::lock_guard hold(ForkCheckedMutexes::list_mutex);
  for (ForkCheckedMutex** at = &ForkCheckedMutexes::head; *at != nullptr; at = &(*at)->next_) {
    if (*at == this) {
      *at = next_;
      break;
    }
  }
}

bool ForkCheckedMutex::take(bool ahead) {
  if (orphaned_) throw RuntimeError(held_at_fork_);
  const std::thread::id me = std::this_thread::get_id();
  if (depth_ > 0 && holder_ != me) return false;
  if (depth_ == 0 && forks_waiting_ > 0 && !ahead) return false;
  holder_ = me;
  ++depth_;
  return true;
}

bool ForkCheckedMutex::acquire(bool ahead, std::optional<Clock::time_point> until) {
  bool waited = false;
  for (;;) {
    std::uint32_t seen;
    {
      std::lock_guard hold(state_);
      if (waited) {
        --waiters_;
        if (ahead) --forks_waiting_;
      }
      if (take(ahead)) return true;
      if (until && Clock::now() >= *until) return false;
      seen = releases_.load(std::memory_order_relaxed);
      ++waiters_;
      if (ahead) ++forks_waiting_;
    }
    // A release after the look above has changed the word: no sleep then.
    futex_wait(releases_, seen, until);
    waited = true;
  }
}

void ForkCheckedMutex::lock() { acquire(false, std::nullopt); }

void ForkCheckedMutex::lock_for_fork() { acquire(true, std::nullopt); }

bool ForkCheckedMutex::try_lock() {
  std::lock_guard hold(state_);
  return take(false);
}

bool ForkCheckedMutex::try_lock_for(std::chrono::milliseconds bound) { return acquire(false, Clock::now() + bound); }

void ForkCheckedMutex::unlock() {
  bool wake;
  {
    std::lock_guard hold(state_);
    if (--depth_ > 0) return;
    holder_ = std::thread::id();
    releases_.fetch_add(1, std::memory_order_relaxed);
    wake = waiters_ > 0;
  }
  if (wake) futex_wake_all(releases_);
}

}  // namespace kestrum
