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

// Called without the GIL by a thread back from native work, before it takes
// the GIL again. A collection running on another thread, whose finalizers
// give the GIL up (closing a file, say), waits for the GIL at each of them;
// threads back from native work take it first, as often as they come back,
// and the garbage they make meanwhile can outgrow what the collection
// frees, for good. So such a thread lets a running collection end first,
// waiting 5 ms at most (the interpreter's switch interval unless the
// program set another). One whose wait ran out does not wait
// again in that collection: it may be its own (a finalizer calling the
// library), which cannot end while it waits.
inline void let_collection_finish(const void* state) {
  using Clock = std::chrono::steady_clock;
  thread_local long long waited_out = -1;  // the collections ended before the one it waited out
  if (!private_api::collecting(state)) return;
  const long long ended = private_api::collections(state);
  if (ended == waited_out) return;
  const Clock::time_point until = Clock::now() + std::chrono::milliseconds(5);
  while (private_api::collecting(state) && private_api::collections(state) == ended) {
    if (Clock::now() >= until) {
      waited_out = ended;
      return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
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
