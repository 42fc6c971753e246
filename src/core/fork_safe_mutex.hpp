// A mutex of a short critical section that a child of fork() finds free.
// fork() waits for its holder and holds it across the fork, so the child
// finds what it guards whole, as one thread left it, and the mutex free. So
// its holder waits for nothing while it holds it: not for the GIL (which the
// forking thread holds), not for another lock (none of these is held while
// another is taken), not for the network; short work on memory and a system
// call or two only (a cache, a queue, a table).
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

  void lock() { mutex_.lock(); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  friend struct ForkSafeMutexes;
  std::mutex mutex_;
  ForkSafeMutex* next_ = nullptr;
};

}  // namespace kestrum
