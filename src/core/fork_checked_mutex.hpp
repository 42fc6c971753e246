// A recursive mutex of long work (a transfer, a key derivation, a file
// write) that a child of fork() checks instead of waiting for. fork() cannot
// wait for such work, and the child has only the thread that forked: a hold
// of another thread of the parent would never end there. So in the child
// every lock() and try_lock() of a mutex that another thread held at the
// fork throws RuntimeError with the owner's message, at once and for good;
// one that no thread held is free, and one that the forking thread held
// stays its own (its work goes on in the child).
//
// Its own state is guarded by a ForkSafeMutex, held only for a few
// instructions, so the child finds it whole. A waiting thread sleeps on a
// futex word, which keeps no record of its sleepers that a child could find
// stale (a condition variable does, and a notify then waits for them).
#pragma once
#include <atomic>
#include <cstdint>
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
  void unlock();

 private:
  friend struct ForkCheckedMutexes;
  // Under state_: takes it when free or the caller's; false when another
  // thread of this process holds it.
  bool take();

  ForkSafeMutex state_;
  const char* held_at_fork_;
  std::thread::id holder_;
  unsigned depth_ = 0;
  bool orphaned_ = false;  // held by another thread of the parent at a fork
  unsigned waiters_ = 0;
  std::atomic<std::uint32_t> releases_{0};  // the futex word: counts the releases
  ForkCheckedMutex* next_ = nullptr;
};

}  // namespace kestrum
