// A recursive mutex of long work (a transfer, a key derivation, a file
// write) that a child of fork() checks instead of waiting for. fork() cannot
// wait for such work, and the child has only the thread that forked: a hold
// of another thread of the parent would never end there. So in the child
// every lock() and try_lock() of a mutex that another thread held at the
// fork throws RuntimeError with the owner's message, at once and for good;
// one that no thread held is free, and one that the forking thread held
// stays its own (its work goes on in the child).
//
// Where a child must not find the work cut off halfway (the bank-data
// library), the fork holds the mutex across fork() instead (lock_for_fork):
// it waits only for the holder inside, and callers that come after it wait
// behind it, so that threads that keep taking it never hold a fork up.
//
// Its own state is guarded by a ForkSafeMutex, held only for a few
// instructions, so the child finds it whole. A waiting thread sleeps on a
// futex word, which keeps no record of its sleepers that a child could find
// stale (a condition variable does, and a notify then waits for them).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "core/errors.hpp"
#include "core/fork_safe_mutex.hpp"

namespace kestrum {

class KESTRUM_API ForkCheckedMutex {
 public:
  // `held_at_fork`: the message of a child's RuntimeError, which says what
  // to do instead; a string of static storage (it is not copied).
  explicit ForkCheckedMutex(const char* held_at_fork);
  ~ForkCheckedMutex();
  ForkCheckedMutex(const ForkCheckedMutex&) = delete;
  ForkCheckedMutex& operator=(const ForkCheckedMutex&) = delete;

  // Blocks while another thread holds it; the holder takes it again.
  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::milliseconds bound);
  void unlock();

  // lock(), ahead of every caller that comes after it.
  void lock_for_fork();

 private:
  friend struct ForkCheckedMutexes;
  using Clock = std::chrono::steady_clock;
  // Under state_: takes it when free (and, unless `ahead`, no fork waits
  // for it) or the caller's; false otherwise.
  bool take(bool ahead);
  // Takes it, waiting until `until` at most; false when that passed.
  bool acquire(bool ahead, std::optional<Clock::time_point> until);

  ForkSafeMutex state_;
  const char* held_at_fork_;
  std::thread::id holder_;
  unsigned depth_ = 0;
  bool orphaned_ = false;  // held by another thread of the parent at a fork
  unsigned waiters_ = 0;
  unsigned forks_waiting_ = 0;              // of the waiters, forks (lock_for_fork)
  std::atomic<std::uint32_t> releases_{0};  // the futex word: counts the releases
  ForkCheckedMutex* next_ = nullptr;
};

}  // namespace kestrum
