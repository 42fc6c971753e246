// Python's cyclic collector held off while the library's code holds the GIL
// (core/host_collector.hpp says why): from where that code takes the GIL (an
// entry, a callback, a park point taking it back) to where it gives it up or
// runs Python code (a stretch without the GIL, a park point). There the
// program's own setting is back, so that Python code on any thread sees the
// collector as the program set it, and an allocation inside the library
// never starts a collection, nor (from 3.12 on) asks for one. One that Python
// code asked for runs at the next check for pending work: in Python code,
// or in PyErr_CheckSignals, which the library calls at a park point
// (check_signals), so with the program's setting back there too.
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

// What the calling thread made, net, since it last took the GIL back, if
// a collection ran then and runs still: added, as it gives the GIL up, to
// what it made in that collection. Read with the GIL. Where another thread
// held the GIL meanwhile (this one slept, read a socket, or the interpreter
// switched), the count holds that thread's objects too: such a stretch
// counts only once the thread has made objects in the collection in one
// that no other thread broke into, so that a thread that made none is never
// held back for what others made. Counting none of them lost enough of a
// busy machine's stretches that the stalls came back. Once it has made
// more than it freed, it is counted among the threads that feed it.
inline void note_giving_up(const void* state) noexcept {
  host_collector::ThreadWaits& waits = host_collector::thread_waits();
  if (waits.taken_in < 0 || !private_api::collecting(state) || private_api::collections(state) != waits.taken_in)
    return;
  const bool others_ran = private_api::gil_switches() != waits.switches_at_take;
  if (waits.made_in != waits.taken_in) {
    if (others_ran) return;
    waits.made_in = waits.taken_in;
    waits.made = 0;
  } else if (others_ran && waits.made <= 0) {
    return;
  }
  waits.made += private_api::young_count(state) - waits.count_at_take;
  if (waits.made > 0 && waits.fed_in != waits.made_in) {
    waits.fed_in = waits.made_in;
    host_collector::count_feeder(waits.made_in);
  }
}

// Notes, with the GIL just taken back, where what the thread makes from
// here on is counted from.
inline void note_taken(const void* state) noexcept {
  host_collector::ThreadWaits& waits = host_collector::thread_waits();
  if (!private_api::collecting(state)) {
    waits.taken_in = -1;  // nothing to count: note_giving_up looks no further
    return;
  }
  waits.taken_in = private_api::collections(state);
  waits.count_at_take = private_api::young_count(state);
  waits.switches_at_take = private_api::gil_switches();
}

// A wait let_collection_catch_up made: when it began and ended, and
// whether the collection neither caught up nor ended within it.
struct Wait {
  host_collector::Clock::time_point began;
  host_collector::Clock::time_point ended;
  bool ran_out;
};

// Called without the GIL by the thread whose state is `self`, back from
// native work, before it takes the GIL again. A collection whose finalizers
// give the GIL up (closing a file, say) waits for the GIL at each of them;
// threads back from native work, as often as they come back, took it first,
// and the garbage they made meanwhile could outgrow what the collection
// frees, for good. So while a collection runs on another thread and falls
// behind (the objects made since it began outnumber those freed by more
// than the threshold that starts the next), a thread that made objects in
// it, more than it freed, lets it catch up first: at each such return it
// waits without the GIL until the collection has caught up or ended, 5 ms
// at most (wait_bound_us), within nine tenths of the thread's time in all
// and a twentieth in waits that ran out (the collection neither caught up
// nor ended within them): shares earned from its start (wait_share_ppm,
// ran_out_share_ppm, WaitShare), a wait that ran out charged with the
// GIL's return after it (charge_wait, which the caller calls once it holds
// the GIL again with what this returns). While the thread owes either, it
// does not wait.
//
// A thread that made nothing in the collection never waits, nor one whose
// part of what the collection counts is small: less than a quarter of an
// even share among the threads that made objects in it
// (host_collector::made_its_part). The count read as "behind" holds what a
// keeping thread keeps and what a thread running Python code alone makes,
// neither of which ever waits; beside them a thread that does a few steps
// and ends has no time to earn a share, and its wait let the collection
// catch up only by what it would have made meanwhile: a thread started for
// three or five parses, keeping what it read, beside a keeping thread at
// threshold 700 ran at 0.28-0.39 of its speed without the waits, a fifth
// to a third of its parses taking 4 ms or more (bench/bench_threads.py,
// camt-task-keep). Threads that feed the collection alike each make an
// even share and all wait. A fixed part of the count (a sixteenth, however
// many threads feed it) and a bound cut to the thread's part stalled the
// 8-thread runs of bench/stress_exit.py on quiet processors 1 and 6 times
// in 60 where this stalled in none. One that feeds it may begin a wait
// while it owes nothing, however young, and most of its time may go to
// waits the collection catches up within: threads started into a
// collection that falls behind, made to earn a wait first, outgrew it, and
// so did threads whose every wait was charged to a fifth or a half of
// their time (bench/stress_exit.py).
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
inline std::optional<Wait> let_collection_catch_up(const void* state, const void* self) {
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
  if (waits.made_in != since || waits.made <= 0) {
    ++counted::returns().made_none;
    return std::nullopt;
  }
  if (!host_collector::made_its_part(waits.made, private_api::young_count(state),
                                     host_collector::feeders_of(since))) {
    ++counted::returns().made_little;
    return std::nullopt;
  }
  const Clock::time_point began = Clock::now();
  const long long bound = host_collector::wait_bound_us.load(std::memory_order_relaxed);
  if (waits.any.left(began, bound, host_collector::wait_share_ppm.load(std::memory_order_relaxed)) < 0 ||
      waits.ran_out.left(began, bound, host_collector::ran_out_share_ppm.load(std::memory_order_relaxed)) < 0) {
    ++counted::returns().spent;
    return std::nullopt;
  }
  ++counted::returns().waited;
  counted::waits_begun.fetch_add(1, std::memory_order_relaxed);
  const Clock::time_point until = began + std::chrono::microseconds(bound);
  bool caught_up = false;
  Clock::time_point now;
  do {
    std::this_thread::sleep_for(std::chrono::microseconds(20));
    caught_up = !private_api::collection_behind(state) || !private_api::collecting(state) ||
                private_api::collections(state) != since;
    now = Clock::now();
  } while (!caught_up && now < until);
  ++(caught_up ? counted::returns().caught_up : counted::returns().ran_out);
  return Wait{began, now, !caught_up};
}

// Spends what `wait` cost the thread, with the GIL back. A wait that ran
// out is charged with the turn the GIL went elsewhere meanwhile (a thread
// that runs Python code keeps it for the switch interval): waits charged
// for themselves alone came back ten times as often beside a thread that
// keeps data, each losing that turn. Any wait is charged for itself to the
// share of all waits: while threads are young, the GIL's return after a
// wait that saw the collection through is their turn among the others.
inline void charge_wait(const Wait& wait) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  host_collector::ThreadWaits& waits = host_collector::thread_waits();
  waits.any.spend(duration_cast<microseconds>(wait.ended - wait.began).count());
  if (wait.ran_out)
    waits.ran_out.spend(duration_cast<microseconds>(host_collector::Clock::now() - wait.began).count());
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
