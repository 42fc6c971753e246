#include "core/caller_error.hpp"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "core/exit_gate.hpp"
#include "core/fork_safe_mutex.hpp"

namespace kestrum {

namespace {

struct Dropped {
  void* object;
  void (*release)(void*);

  void operator()() const noexcept {
    exit_gate::run_or_park([this] { release(object); });
  }
};

// Never destroyed: threads may drop errors while the process exits.
struct Queue {
  ForkSafeMutex lock;
  std::vector<Dropped> objects;
  std::atomic<bool> filled{false};
};
Queue& queue() {
  static Queue* q = new Queue();
  return *q;
}

}  // namespace

CallerError::CallerError(std::string what, void* original, const Runtime& runtime)
    : what_(std::move(what)), original_(original, [runtime](void* object) noexcept {
        if (runtime.releasable()) return Dropped{object, runtime.release}();
        Queue& q = queue();
        try {
          std::lock_guard hold(q.lock);
          q.objects.push_back({object, runtime.release});
          q.filled.store(true, std::memory_order_release);
        } catch (...) {  // no memory to queue it: kept for good rather than released wrongly
        }
      }) {}

CallerError::~CallerError() = default;

void release_dropped() noexcept {
  Queue& q = queue();
  if (!q.filled.load(std::memory_order_acquire)) return;
  std::vector<Dropped> due;
  {
    std::lock_guard hold(q.lock);
    due.swap(q.objects);
    q.filled.store(false, std::memory_order_relaxed);
  }
  // Outside the lock: a release may run code that drops another error.
  for (const Dropped& d : due) d();
}

void caller_error_testing::hold_queue(const std::function<void()>& while_held) {
  std::lock_guard hold(queue().lock);
  while_held();
}

}  // namespace kestrum
