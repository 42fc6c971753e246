#include "core/shared_objects.hpp"

#include <pthread.h>

#include <new>

namespace kestrum {

namespace {
// The calling thread's reads, counting those inside its outermost one.
thread_local int t_reads = 0;
thread_local bool t_changing = false;
thread_local int t_fork_holds = 0;
}  // namespace

bool SharedObjectsLock::change_may_start() const { return !changing_ && readers_ == 0 && fork_holds_ == 0; }

void SharedObjectsLock::lock_shared() {
  if (t_reads++ > 0 || t_changing) return;
  std::unique_lock hold(mutex_);
  // While a fork holds changes back, the changes that wait cannot start:
  // reads need not wait behind them (the forking thread may itself read).
  changed_.wait(hold, [this] { return !changing_ && (changes_waiting_ == 0 || fork_holds_ > 0); });
  ++readers_;
}

void SharedObjectsLock::unlock_shared() {
  if (--t_reads > 0 || t_changing) return;
  std::lock_guard hold(mutex_);
  if (--readers_ == 0) changed_.notify_all();
}

void SharedObjectsLock::lock() {
  std::unique_lock hold(mutex_);
  ++changes_waiting_;
  changed_.wait(hold, [this] { return change_may_start(); });
  --changes_waiting_;
  changing_ = t_changing = true;
}

bool SharedObjectsLock::try_lock() {
  std::lock_guard hold(mutex_);
  if (!change_may_start()) return false;
  changing_ = t_changing = true;
  return true;
}

void SharedObjectsLock::unlock() {
  std::lock_guard hold(mutex_);
  changing_ = t_changing = false;
  changed_.notify_all();
}

void SharedObjectsLock::hold_changes_for_fork() {
  std::unique_lock hold(mutex_);
  ++fork_holds_;
  ++t_fork_holds;
  // A change of this thread's own (a fork from a log handler inside it)
  // goes on in the child as in the parent.
  changed_.wait(hold, [this] { return !changing_ || t_changing; });
}

void SharedObjectsLock::release_changes_after_fork() {
  if (t_fork_holds == 0) return;  // a hold that failed
  std::lock_guard hold(mutex_);
  --fork_holds_;
  --t_fork_holds;
  if (fork_holds_ == 0) changed_.notify_all();
}

// Lives as long as the process: a thread may still read while it exits.
SharedObjectsLock& shared_objects_lock() {
  static SharedObjectsLock* lock = new SharedObjectsLock();
  return *lock;
}

// The child has only the thread that forked: the lock holds what that
// thread holds, and none of the other threads' reads, waits and holds.
struct SharedObjectsFork {
  static void after_in_child() noexcept {
    SharedObjectsLock& lock = shared_objects_lock();
    new (&lock.mutex_) std::mutex();
    new (&lock.changed_) std::condition_variable();
    lock.readers_ = t_reads > 0 && !t_changing ? 1 : 0;
    lock.changing_ = t_changing;
    lock.changes_waiting_ = 0;
    lock.fork_holds_ = t_fork_holds;
  }
};

namespace {
__attribute__((constructor)) void register_fork_handler() {
  shared_objects_lock();  // made before any fork, so that no child makes it
  (void)pthread_atfork(nullptr, nullptr, SharedObjectsFork::after_in_child);
}
}  // namespace

}  // namespace kestrum
