// Core work that runs while other Python threads go on. Rules that keep it
// free of deadlocks: nothing waits for the shared-objects lock while it holds
// the GIL, and core code that needs Python (logging, the bank-data library,
// the module's code tables) takes the GIL itself.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/shared_objects.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

// The value in `slot`, made by `make` (a std::unique_ptr) on first use and
// kept for the process. Made under the GIL, not behind a static's guard:
// `make` may let other threads take the GIL (an import, Python code), and
// one of them waiting on the guard would keep the GIL from the maker. So two
// threads may both make it; the first to finish is kept.
template <class T, class Make>
T& made_under_gil(T*& slot, Make&& make) {
  if (slot == nullptr) {
    std::unique_ptr<T> made = std::forward<Make>(make)();
    if (slot == nullptr) slot = made.release();
  }
  return *slot;
}

// Runs f, which touches no Python object, without the GIL: long work on data
// of its own (statements, lock waits, file I/O, downloads).
template <class F>
decltype(auto) without_gil(F&& f) {
  py::gil_scoped_release released;
  return f();
}

// Runs f, which touches no Python object, without the GIL while it reads
// objects callers share between threads (documents, accounts, stores).
template <class F>
decltype(auto) reading_shared_objects(F&& f) {
  py::gil_scoped_release released;
  std::shared_lock<std::shared_mutex> reading(shared_objects_lock());
  return f();
}

// Takes `lock` (a mutex or a lock of one): at once when it is free, else
// waited for without the GIL, which the thread that holds the lock may need
// before it lets go.
template <class Lock>
void lock_without_gil(Lock& lock) {
  if (lock.try_lock()) return;
  if (!PyGILState_Check()) return lock.lock();
  py::gil_scoped_release released;
  lock.lock();
}

// Held while a caller changes a shared object: taken at once when no long
// work reads, else waited for without the GIL.
class ChangingSharedObjects {
 public:
  ChangingSharedObjects() : lock_(shared_objects_lock(), std::defer_lock) { lock_without_gil(lock_); }

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace kestrum::py_api
