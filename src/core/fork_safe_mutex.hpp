// A mutex of a short critical section that a child of fork() finds free.
// fork() waits for its holder and holds it across the fork, so the child
// finds what it guards whole, as one thread left it, and the mutex free. So
// its holder waits for nothing while it holds it: not for the GIL (which the
// forking thread holds), not for another lock (none of these is held while
// another is taken), not for the network, not for a file, and never for a
// fork: short work on memory only (a cache, a queue, a table). A file is
// read or written before the mutex is taken, and what was read is swapped
// in under it. The exit gate knows how many the thread holds
// (fork_safe_mutexes_held): a thread that holds one does not wait for a
// fork, and the test builds end the process where it would.
#pragma once
#include <mutex>

#include "core/errors.hpp"

namespace kestrum {

class KESTRUM_API ForkSafeMutex {
 public:
  ForkSafeMutex();
  ~ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  friend struct ForkSafeMutexes;
  std::mutex mutex_;
  ForkSafeMutex* next_ = nullptr;
};

// How many ForkSafeMutexes the calling thread holds.
KESTRUM_API int fork_safe_mutexes_held() noexcept;

}  // namespace kestrum
