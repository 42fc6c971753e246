// Python's cyclic collector held off while the library's code holds the GIL
// (core/host_collector.hpp says why): from where that code takes the GIL (an
// entry, a callback, a park point taking it back) to where it gives it up or
// runs Python code (a stretch without the GIL, a park point). There the
// program's own setting is back, so that Python code on any thread sees the
// collector as the program set it, and an allocation inside the library
// never starts a collection.
//
// A thread the interpreter ends in Python code unwinds, without a thread
// state, to the park point around it: no destructor that uses Python may lie
// in between (modules/common/threads.hpp). So a hold is a scope only around
// a whole entry or callback, outside its last guard, which never lets such
// an unwind through; around Python code the setting is given back and taken
// again by for_python, which has no destructor.
#pragma once
#include <Python.h>

#include <chrono>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/host_collector.hpp"
#include "modules/common/private_api.hpp"

namespace kestrum::py_api::collector {

// The flag gc.isenabled() reads, as PyGC_Enable and PyGC_Disable set it;
// found on first use (with the GIL) by this module's copy.
inline int* g_flag = nullptr;

inline int& flag() noexcept {
  if (g_flag == nullptr) g_flag = private_api::collector_flag();
  return *g_flag;
}

// Holds the collector off where it is not held yet; what hold_off_end takes.
inline int hold_off() noexcept {
  int& held = host_collector::held;
  const int outer = held;
  if (outer < 0) held = std::exchange(flag(), 0);
  return outer;
}

// Ends the hold that hold_off() began (none where it was held already).
inline void hold_off_end(int outer) noexcept {
  int& held = host_collector::held;
  if (outer >= 0) return;
  flag() = held;
  held = -1;
}

// For Python code or a stretch without the GIL: the program's setting back;
// what take_again takes.
inline int give_back() noexcept {
  const int setting = std::exchange(host_collector::held, -1);
  if (setting >= 0) flag() = setting;
  return setting;
}

// Holds the collector off again after give_back(), with the program's
// setting as its code has left it.
inline void take_again(int given) noexcept {
  if (given >= 0) host_collector::held = std::exchange(flag(), 0);
}

// The interpreter's collector as a thread without the GIL looks at it;
// found on first use (with the GIL).
inline const void* g_state = nullptr;

inline const void* state() noexcept {
  if (g_state == nullptr) g_state = private_api::collector_state();
  return g_state;
}

// Appends, once, the package's entry to gc.callbacks: it notes which
// thread runs a collection (host_collector::collecting_thread). Called by
// the package root.
void watch_collections();

// Called without the GIL by the thread whose state is `self`, back from
// native work, before it takes the GIL again. A collection whose finalizers
// give the GIL up (closing a file, say) waits for the GIL at each of them;
// threads back from native work, as often as they come back, took it first,
// and the garbage they made meanwhile could outgrow what the collection
// frees, for good. So while a collection runs on another thread and falls
// behind (the objects made since it began outnumber those freed by more
// than the threshold that starts the next), such a thread lets it catch up
// first: it waits without the GIL until the collection has caught up or
// ended, 5 ms at most (wait_bound_us) at each return. Threads whose work
// leaves no garbage behind never wait, however long the program's
// collections run beside them. The collecting thread itself (a finalizer
// calling the library) goes on at once: its collection goes on only
// through it. Which thread collects, the package's entry in gc.callbacks
// notes (collector.cpp); where the program took it out, no thread waits.
//
// Waiting, while it falls behind, only until the collecting thread had
// taken the GIL since this thread gave it up let each of eight threads take
// a turn at each of its finalizers: their garbage outgrew the collection
// more often than over a parser that takes the GIL back without waiting
// (bench/stress_exit.py).
inline void let_collection_catch_up(const void* state, const void* self) {
  using Clock = std::chrono::steady_clock;
  namespace counted = host_collector::testing;
  if (!private_api::collecting(state)) return;
  const void* collector = host_collector::collecting_thread.load(std::memory_order_relaxed);
  if (collector == self) {
    ++counted::returns().own;
    return;
  }
  if (collector == nullptr || !private_api::collection_behind(state)) return;
  ++counted::returns().waited;
  counted::waits_begun.fetch_add(1, std::memory_order_relaxed);
  const long long ended = private_api::collections(state);
  const Clock::time_point until =
      Clock::now() + std::chrono::microseconds(host_collector::wait_bound_us.load(std::memory_order_relaxed));
  do {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    if (!private_api::collection_behind(state) || !private_api::collecting(state) ||
        private_api::collections(state) != ended) {
      ++counted::returns().caught_up;
      return;
    }
  } while (Clock::now() < until);
  ++counted::returns().ran_out;
}

// The collector held off for the scope: a whole entry or callback, with the
// GIL, outside its last guard.
class HeldOff {
 public:
  HeldOff() noexcept : outer_(hold_off()) {}
  ~HeldOff() { hold_off_end(outer_); }
  HeldOff(const HeldOff&) = delete;
  HeldOff& operator=(const HeldOff&) = delete;

 private:
  int outer_;
};

// Runs f, Python code (with the GIL), with the program's setting; called
// inside a park point. Held off again when f returns or throws a C++ error;
// a thread the interpreter ends in f passes this frame untouched.
template <class F>
decltype(auto) for_python(F&& f) {
  using R = std::invoke_result_t<F>;
  const int given = give_back();
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      take_again(given);
    } else {
      R result = std::forward<F>(f)();
      take_again(given);
      if constexpr (std::is_reference_v<R>)
        return std::forward<R>(result);
      else
        return result;
    }
  } catch (const std::exception&) {
    take_again(given);
    throw;
  }
}

}  // namespace kestrum::py_api::collector
