#include "core/shared_objects.hpp"

#include <pthread.h>

#include <new>

namespace kestrum {

namespace {
// The calling thread's reads, counting those inside its outermost one.
thread_local int t_reads = 0;
thread_local bool t_changing = false;
thread_local bool t_waiting = false;  // counted in changes_waiting_
}  // namespace

bool SharedObjectsLock::change_may_start() const { return !changing_ && readers_ == 0; }

bool SharedObjectsLock::held_by_this_thread() noexcept { return t_reads > 0 || t_changing; }

void SharedObjectsLock::lock_shared() {
  if (t_reads++ > 0 || t_changing) return;
  std::unique_lock hold(mutex_);
  changed_.wait(hold, [this] { return !changing_ && changes_waiting_ == 0; });
  ++readers_;
}

void SharedObjectsLock::unlock_shared() {
  if (--t_reads > 0 || t_changing) return;
  std::lock_guard hold(mutex_);
  if (--readers_ == 0) changed_.notify_all();
}

// With mutex_ held and change_may_start().
void SharedObjectsLock::take_for_change() {
  if (t_waiting) {
    --changes_waiting_;
    t_waiting = false;
  }
  changing_ = t_changing = true;
}

// Waits, counted among the waiting changes, until a change may start.
void SharedObjectsLock::wait_as_change(std::unique_lock<std::mutex>& hold) {
  if (!t_waiting) {
    ++changes_waiting_;
    t_waiting = true;
  }
  changed_.wait(hold, [this] { return change_may_start(); });
}

void SharedObjectsLock::wait_to_change() {
  std::unique_lock hold(mutex_);
  wait_as_change(hold);
}

void SharedObjectsLock::lock() {
  std::unique_lock hold(mutex_);
  wait_as_change(hold);
  take_for_change();
}

bool SharedObjectsLock::try_lock() {
  std::lock_guard hold(mutex_);
  if (!change_may_start()) return false;
  take_for_change();
  return true;
}

void SharedObjectsLock::unlock() {
  std::lock_guard hold(mutex_);
  changing_ = t_changing = false;
  changed_.notify_all();
}

// Lives as long as the process: a thread may still read while it exits.
SharedObjectsLock& shared_objects_lock() {
  static SharedObjectsLock* lock = new SharedObjectsLock();
  return *lock;
}

// The child has only the thread that forked: the lock holds what that
// thread holds, and none of the other threads' reads and waits.
struct SharedObjectsFork {
  static void after_in_child() noexcept {
    SharedObjectsLock& lock = shared_objects_lock();
    new (&lock.mutex_) std::mutex();
    new (&lock.changed_) std::condition_variable();
    lock.readers_ = t_reads > 0 && !t_changing ? 1 : 0;
    lock.changing_ = t_changing;
    lock.changes_waiting_ = t_waiting ? 1 : 0;
  }
};

namespace {
__attribute__((constructor)) void register_fork_handler() {
  shared_objects_lock();  // made before any fork, so that no child makes it
  (void)pthread_atfork(nullptr, nullptr, SharedObjectsFork::after_in_child);
}
}  // namespace

}  // namespace kestrum
