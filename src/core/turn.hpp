// One caller at a time in something that is not safe from several threads
// (the bank-data library), taken again at once by its holder (the library's
// Python code may come back in: a finalizer, a signal handler).
//
// fork(): a child must not find a call cut off halfway inside, so the fork
// holds the turn across it (lock_for_fork). It waits only for the holder
// inside: callers that come after it wait behind it, so that threads that
// keep taking turns never hold a fork up. The holder is known by a token of
// its thread's own, which the child's one thread still has: code that runs
// in the child before renew_in_child (a hook of the program's) takes the
// turn again at once, as its holder.
#pragma once
#include <chrono>
#include <condition_variable>

#include "core/errors.hpp"
#include "core/fork_safe_mutex.hpp"

namespace kestrum {

class KESTRUM_API Turn {
 public:
  Turn() = default;
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  void lock();
  bool try_lock();
  bool try_lock_for(std::chrono::milliseconds bound);
  void unlock();

  // lock(), ahead of every caller that comes after it.
  void lock_for_fork();
  // In the child, whose one thread holds the turn for the fork: that hold
  // let go of, and the rest made anew (the waits of the parent's other
  // threads are gone).
  void renew_in_child() noexcept;

 private:
  bool free() const { return holder_ == nullptr && forks_waiting_ == 0; }
  void take();

  ForkSafeMutex mutex_;  // of the fields below; held only briefly
  std::condition_variable_any changed_;
  const void* holder_ = nullptr;
  int depth_ = 0;
  int forks_waiting_ = 0;
};

}  // namespace kestrum
