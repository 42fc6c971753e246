#include "core/fork_safe_mutex.hpp"

#include <pthread.h>

#include <new>

namespace kestrum {

// Every ForkSafeMutex alive, and the fork handlers that hold them. The list
// is constant-initialized, so that mutexes of namespace scope may register
// while the library loads, in any order.
struct ForkSafeMutexes {
  static constinit inline std::mutex list_mutex{};
  static constinit inline ForkSafeMutex* head = nullptr;

  // Taken in the order of the list; their holders take no other.
  static void before() noexcept {
    list_mutex.lock();
    for (ForkSafeMutex* m = head; m != nullptr; m = m->next_) m->mutex_.lock();
  }
  static void after_in_parent() noexcept {
    for (ForkSafeMutex* m = head; m != nullptr; m = m->next_) m->mutex_.unlock();
    list_mutex.unlock();
  }
  // The child's thread is another one than the holder of the parent: each
  // mutex is made anew, free.
  static void after_in_child() noexcept {
    for (ForkSafeMutex* m = head; m != nullptr; m = m->next_) new (&m->mutex_) std::mutex();
    new (&list_mutex) std::mutex();
  }
};

namespace {
thread_local int t_held = 0;

__attribute__((constructor)) void register_fork_handlers() {
  // Without them (no memory), a child may find one of these taken for good,
  // as a child did before they existed.
  (void)pthread_atfork(ForkSafeMutexes::before, ForkSafeMutexes::after_in_parent, ForkSafeMutexes::after_in_child);
}
}  // namespace

ForkSafeMutex::ForkSafeMutex() {
  std::lock_guard hold(ForkSafeMutexes::list_mutex);
  next_ = ForkSafeMutexes::head;
  ForkSafeMutexes::head = this;
}

void ForkSafeMutex::lock() {
  mutex_.lock();
  ++t_held;
}

bool ForkSafeMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  ++t_held;
  return true;
}

void ForkSafeMutex::unlock() {
  --t_held;
  mutex_.unlock();
}

int fork_safe_mutexes_held() noexcept { return t_held; }

ForkSafeMutex::~ForkSafeMutex() {
  std::lock_guard hold(ForkSafeMutexes::list_mutex);
  for (ForkSafeMutex** at = &ForkSafeMutexes::head; *at != nullptr; at = &(*at)->next_) {
    if (*at == this) {
      *at = next_;
      break;
    }
  }
}

}  // namespace kestrum
