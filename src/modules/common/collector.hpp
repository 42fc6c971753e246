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
#include <optional>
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
// the package root, whose attribute _note_collecting_thread it is.
void watch_collections(pybind11::module_ package);

// Called without the GIL by the thread whose state is `self`, back from
// native work, before it takes the GIL again. A collection whose finalizers
// give the GIL up (closing a file, say) waits for the GIL at each of them;
// threads back from native work, as often as they come back, took it first,
// and the garbage they made meanwhile could outgrow what the collection
// frees, for good. So while a collection runs on another thread and falls
// behind (the objects made since it began outnumber those freed by more
// than the threshold that starts the next), such a thread lets it catch up
// first: it waits without the GIL until the collection has caught up or
// ended, once in each collection, 5 ms at most (wait_bound_us), and never
// more than a twentieth of its time in all (wait_share_ppm, WaitShare),
// the GIL's return after each wait counted in (charge_wait, which the
// caller calls once it holds the GIL again with the time this returns: when
// the wait began, if it waited).
//
// The count read as "behind" holds what other threads keep as well as their
// garbage, and only a collection's end resets it: beside a thread that
// keeps data, every collection falls behind for good. Once a collection,
// within the thread's share, keeps what such waits cost a thread beside it
// bounded, whatever the program's collections do.
//
// The collecting thread itself (a finalizer calling the library) goes on
// at once: its collection goes on only through it. Which thread collects,
// the package's entry in gc.callbacks notes (collector.cpp); where the
// program took it out, no thread waits, and a note whose collection has
// ended (the entry taken out during it) or that a fork left (the child has
// only the forking thread) counts for none.
//
// Waiting, while it falls behind, only until the collecting thread had
// taken the GIL since this thread gave it up let each of eight threads take
// a turn at each of its finalizers: their garbage outgrew the collection
// more often than over a parser that takes the GIL back without waiting
// (bench/stress_exit.py).
inline std::optional<host_collector::Clock::time_point> let_collection_catch_up(const void* state, const void* self) {
  using host_collector::Clock;
  namespace counted = host_collector::testing;
  if (!private_api::collecting(state)) return std::nullopt;
  const void* collector = host_collector::collecting_thread.load(std::memory_order_acquire);
  if (collector == nullptr) return std::nullopt;
  const long long since = host_collector::collecting_since.load(std::memory_order_relaxed);
  if (private_api::collections(state) != since) return std::nullopt;
  if (collector == self) {
    ++counted::returns().own;
    return std::nullopt;
  }
  if (!private_api::collection_behind(state)) return std::nullopt;
  host_collector::ThreadWaits& waits = host_collector::thread_waits();
  if (waits.waited_in == since) {
    ++counted::returns().again;
    return std::nullopt;
  }
  const Clock::time_point began = Clock::now();
  const long long left =
      waits.share.left(began, host_collector::wait_bound_us.load(std::memory_order_relaxed),
                       host_collector::wait_share_ppm.load(std::memory_order_relaxed));
  if (left <= 0) {
    ++counted::returns().spent;
    return std::nullopt;
  }
  waits.waited_in = since;
  ++counted::returns().waited;
  counted::waits_begun.fetch_add(1, std::memory_order_relaxed);
  const Clock::time_point until = began + std::chrono::microseconds(left);
  bool caught_up = false;
  do {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    caught_up = !private_api::collection_behind(state) || !private_api::collecting(state) ||
                private_api::collections(state) != since;
  } while (!caught_up && Clock::now() < until);
  ++(caught_up ? counted::returns().caught_up : counted::returns().ran_out);
  return began;
}

// Spends what a wait that began at `began` cost the thread, with the GIL
// back: the wait, and the turn the GIL went elsewhere meanwhile (a thread
// that runs Python code keeps it for the switch interval). Waits charged
// for themselves alone came back ten times as often beside a thread that
// keeps data, each losing that turn.
inline void charge_wait(host_collector::Clock::time_point began) {
  host_collector::thread_waits().share.spend(
      std::chrono::duration_cast<std::chrono::microseconds>(host_collector::Clock::now() - began).count());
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
