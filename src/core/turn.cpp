#include "core/turn.hpp"

#include <mutex>
#include <new>

namespace kestrum {

namespace {
// The calling thread's token: the address of a variable of its own, which a
// child of fork() keeps for its one thread (the kernel's thread id it does
// not).
const void* this_thread() noexcept {
  thread_local const char token = 0;
  return &token;
}
}  // namespace

// With mutex_ held and the turn free for the caller.
void Turn::take() {
  holder_ = this_thread();
  depth_ = 1;
}

void Turn::lock() {
  std::unique_lock hold(mutex_);
  if (holder_ == this_thread()) {
    ++depth_;
    return;
  }
  changed_.wait(hold, [this] { return free(); });
  take();
}

bool Turn::try_lock() {
  std::lock_guard hold(mutex_);
  if (holder_ == this_thread()) {
    ++depth_;
    return true;
  }
  if (!free()) return false;
  take();
  return true;
}

bool Turn::try_lock_for(std::chrono::milliseconds bound) {
  std::unique_lock hold(mutex_);
  if (holder_ == this_thread()) {
    ++depth_;
    return true;
  }
  if (!changed_.wait_for(hold, bound, [this] { return free(); })) return false;
  take();
  return true;
}

void Turn::unlock() {
  std::lock_guard hold(mutex_);
  if (--depth_ > 0) return;
  holder_ = nullptr;
  changed_.notify_all();
}

void Turn::lock_for_fork() {
  std::unique_lock hold(mutex_);
  if (holder_ == this_thread()) {
    ++depth_;
    return;
  }
  ++forks_waiting_;
  changed_.wait(hold, [this] { return holder_ == nullptr; });
  --forks_waiting_;
  take();
}

// The one thread of the child holds the turn for the fork, and more where
// the fork was made inside a call (from a finalizer there): that call goes
// on and lets go of its own hold.
void Turn::renew_in_child() noexcept {
  new (&changed_) std::condition_variable_any();
  forks_waiting_ = 0;
  if (holder_ == this_thread() && --depth_ > 0) return;
  holder_ = nullptr;
  depth_ = 0;
}

}  // namespace kestrum
