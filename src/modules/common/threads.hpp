// Core work that runs while other Python threads go on. Rules that keep it
// free of deadlocks: nothing waits for the shared-objects lock while it holds
// the GIL, and core code that needs Python (logging, the bank-data library,
// the module's code tables) takes the GIL itself, through with_gil.
//
// While the interpreter finalizes, Python (3.11 to 3.13) ends a daemon thread
// that asks for the GIL with pthread_exit(): where it takes the GIL back after native
// work, and inside any Python code it runs, which gives the GIL up at a
// switch interval, in an import that waits for another thread's, in I/O.
// That end is an unwind. It runs the destructors of every frame it passes on
// a thread that holds no thread state, and our noexcept frames and catch-all
// handlers cannot pass it. Hence the rule for scopes whose destructors use
// Python (a py::object, a hold of the collector, a GIL state): none may be
// open across a point where the interpreter can end the thread unless a
// run_or_park encloses that point more closely, so that the thread parks
// there until the process ends, as newer Pythons do themselves. So:
// - the GIL is taken back only through run_or_park (GilReleased, with_gil);
// - Python code runs only through call_or_park: functions written in
//   Python (the standard library's, a class whose __init__ is Python, a
//   codec), log handlers, the bank-data package's ctypes calls, the
//   caller's own hooks and methods; a module is imported at call time only
//   through import_or_park; a protocol that the caller's object may answer
//   in Python (str(), len(), iteration, comparison, arithmetic, isinstance()
//   of an abstract class) is asked only of a CallerObject
//   (caller_object.hpp), the one form in which the boundary holds the
//   caller's objects;
//   errors that are Python classes are built there too, also while the
//   error they translate is being handled (run_or_park parks from a
//   destructor, which works inside a handler); a CallerObject is let go of
//   there too, since its finalizer may be Python code and a py::object's
//   destructor may not be left by that end;
// - what calls need of other modules (the datetime API, decimal.Decimal,
//   classes and tables) is imported and made when the module is set up, so
//   that no first call imports or waits for another thread's import;
// - Python's cyclic collector is held off while the library's code holds
//   the GIL and is as the program set it wherever Python code runs
//   (collector.hpp): no collection, whose finalizers are Python code,
//   starts at an allocation of the library's;
// - the Python error that is set is made into a C++ error only through
//   throw_error_already_set, which takes it at a park point where that runs
//   Python code.
//
// A thread without the GIL is not ended at all: it runs on while exit() runs
// the C libraries' exit handlers, OpenSSL's clean-up among them, and one still
// inside OpenSSL or libcurl then crashes. So every stretch without the GIL is
// native work of core/exit_gate.hpp (GilReleased counts it), which the
// package's exit hook waits for, bounded, before those handlers run: new
// native work follows the rule by running through without_gil or
// reading_shared_objects, calling exit_gate::checkpoint() after each step of
// anything that may last (a wait of a transfer, a prime candidate, a line of
// a statement; core/slices.hpp for slices of order data, hashes and key
// derivations), so that none enters OpenSSL, libcurl or the bank-data
// package after such a step once the process is ending, and waiting for
// locks or other threads only through lock_without_gil, waiting_without_gil
// or an exit_gate::Waiting scope. The bank-data package cleans up from
// Python's own exit handlers, earlier, while Python code may still wait for
// any thread: the module's exit handler marks the package gone, waits for
// its turn and lets it go (modules/iban/kontocheck.hpp). Both waits share
// one bound (exit_gate::kExitWait).
//
// No Python object is released without the GIL: a Python error raised in a
// callback leaves with_gil as a kestrum::CallerError, whose release the core
// may do anywhere (core/caller_error.hpp).
//
// tests/python/test_exit_sweep.py holds all of this: it calls every public
// function and method, and ends a thread wherever a call runs Python code;
// tests/python/test_boundary_rules.py keeps raw operations that may run
// Python code out of src/modules.
#pragma once
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>  // std::shared_lock
#include <source_location>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "core/caller_error.hpp"
#include "core/exit_gate.hpp"
#include "core/host_thread.hpp"
#include "core/log.hpp"
#include "core/shared_objects.hpp"
#include "modules/common/caller_object.hpp"
#include "modules/common/collector.hpp"
#include "modules/common/errors.hpp"

namespace kestrum::py_api {

// Runs f; a thread that the interpreter ends inside f (taking the GIL back,
// or in Python code f runs) parks there instead of unwinding any further.
using exit_gate::run_or_park;
// The same around a whole call or callback: the guard of last resort, where
// a thread ended at a step that lacks its park point is noted (tests).
using exit_gate::last_guard;

// Runs f, which may run Python code, with the GIL: a park point, where the
// cyclic collector is as the program set it (collector.hpp).
template <class F>
decltype(auto) park_point(F&& f) {
  return run_or_park([&]() -> decltype(auto) { return collector::for_python(std::forward<F>(f)); });
}

// True while the calling thread (one the interpreter runs) holds the GIL,
// by what GilReleased noted. PyGILState_Check may answer yes for any thread
// once the interpreter has finalized.
inline bool holds_gil() noexcept { return host_thread::released_state() == nullptr; }

// The GIL given up for the scope, which counts as native work, and taken
// back at its end where the interpreter may end the thread: before any
// destructor of the scope's caller runs without it. Other threads meanwhile
// find the collector as the program set it; a collection one of them runs
// that falls behind catches up first (collector::let_collection_catch_up).
class GilReleased {
 public:
  // `where`: the caller's place, named where the thread's native work is
  // told apart (exit_gate's checks and measures).
  explicit GilReleased(std::source_location where = std::source_location::current())
      : collector_state_(collector::state()),
        collector_(collector::give_back()),
        state_((collector::note_giving_up(collector_state_), PyEval_SaveThread())),
        outer_(std::exchange(host_thread::released_state(), state_)) {
    native_.emplace(where);
  }
  ~GilReleased() {
    native_.reset();
    const auto wait = collector::let_collection_catch_up(collector_state_, state_);
    host_thread::released_state() = outer_;
    run_or_park([this] { PyEval_RestoreThread(state_); });
    if (wait) collector::charge_wait(*wait);
    collector::note_taken(collector_state_);
    collector::take_again(collector_);
  }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  const void* collector_state_;
  int collector_;
  PyThreadState* state_;
  void* outer_;
  std::optional<exit_gate::Inside> native_;
};

// Runs f, which uses Python, with the GIL, from a thread that may not hold
// it (a callback of the core), with the collector held off. The Python code
// f calls (a log handler, a hook written in Python) runs at park points of
// its own (call_or_park, a CallerObject's operations); f runs inside the
// last guard as well, so that a thread ended at a step without one never
// releases a GIL it no longer holds. The caller's code is no native work,
// exit does not wait for it; and a Python error f raises leaves as a
// kestrum::CallerError.
template <class F>
decltype(auto) with_gil(F&& f) {
  // A thread inside GilReleased takes the GIL back with the state it gave
  // up, as GilReleased itself does: PyGILState_Ensure would look the state
  // up anew, and make a new one, on a null interpreter, once the
  // interpreter has finalized.
  class Held {
   public:
    Held() : released_(std::exchange(host_thread::released_state(), nullptr)) {
      if (released_ != nullptr)
        run_or_park([this] { PyEval_RestoreThread(static_cast<PyThreadState*>(released_)); });
      else
        run_or_park([this] { state_ = PyGILState_Ensure(); });
    }
    // Releasing may clear the thread's state, which may run Python code.
    ~Held() {
      if (released_ != nullptr) {
        PyEval_SaveThread();
        host_thread::released_state() = released_;
      } else {
        run_or_park([this] { PyGILState_Release(state_); });
      }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    void* released_;
    PyGILState_STATE state_{};
  };
  // A callback runs Python code, which may change or read shared objects
  // or wait for the program's locks: never under the lock of shared objects.
  if (SharedObjectsLock::held_by_this_thread())
    throw std::logic_error("Python code called under the lock of shared objects");
  exit_gate::Waiting waiting;
  Held held;
  collector::HeldOff held_off;
  kestrum::release_dropped();
  try {
    return last_guard(std::forward<F>(f));
  } catch (const pybind11::error_already_set& e) {
    throw caller_error(e);
  }
}

// Calls `callable` (with the GIL) where it may give the GIL up: Python code,
// a ctypes call, a log handler's I/O. A thread the interpreter ends in there
// parks at once, so that no object of its callers is released without the
// GIL on the way to a catch further out. What it returns is the caller's.
// (The caller's own callable: CallerObject::call.)
inline CallerObject call_or_park(pybind11::handle callable, pybind11::handle args, pybind11::handle kwargs = {}) {
  return CallerObject(callable).call_with(args, kwargs);
}

// Calls fn(args...), a function of Python's C API that may run Python code
// (a protocol the caller's object answers in Python), at a park point. For
// the boundary's own helpers (caller_object.cpp, the argument check, the
// entry points): module code asks CallerObject.
template <class Fn, class... Args>
decltype(auto) parked(Fn fn, Args... args) {
  return park_point([&] { return fn(args...); });
}

// Runs the Python signal handlers (on the main thread), which are Python
// code; an error one raises (KeyboardInterrupt) is thrown.
void check_signals();

// Throws the Python error that is set as pybind11::error_already_set, the
// one way the boundary makes that error. From 3.12 on, pybind11 asks the
// exception for __notes__ as it takes it: Python code where its class
// answers attributes in Python (urllib's HTTPError, a caller's class with
// __getattr__), so taken at a park point there.
[[noreturn]] void throw_error_already_set();

// The module `name`, imported at call time: a thread the interpreter ends
// in the import's Python code parks there.
inline pybind11::module_ import_or_park(const char* name) {
  PyObject* module = park_point([&] { return PyImport_ImportModule(name); });
  if (module == nullptr) throw_error_already_set();
  return pybind11::reinterpret_steal<pybind11::module_>(module);
}

// The value in `slot`, made by `make` (a std::unique_ptr) on first use and
// kept for the process. The module's set-up makes it first, so that no call
// waits for an import; `make` runs inside the last guard all the same (its
// imports and calls park at their own park points). Made
// under the GIL, not behind a static's guard: `make` may let other threads
// take the GIL (an import, Python code), and one of them waiting on the
// guard would keep the GIL from the maker. So two threads may both make it;
// the first to finish is kept.
template <class T, class Make>
T& made_under_gil(T*& slot, Make&& make) {
  if (slot == nullptr) {
    std::unique_ptr<T> made = last_guard(std::forward<Make>(make));
    if (slot == nullptr) slot = made.release();
  }
  return *slot;
}

// Runs f, which touches no Python object, without the GIL: long work on data
// of its own (statements, lock waits, file I/O, downloads).
template <class F>
decltype(auto) without_gil(F&& f, std::source_location where = std::source_location::current()) {
  exit_gate::refuse_if_forked_past_native_work();
  GilReleased released(where);
  return f();
}

// Runs f, which only waits (for another thread, in slices), without the
// GIL; exit does not wait for it.
template <class F>
decltype(auto) waiting_without_gil(F&& f) {
  GilReleased released;
  exit_gate::Waiting waiting;
  return f();
}

// Writes the records held after the call failed: what their handlers raise
// is dropped (CallerError may be dropped anywhere), the call's error goes on.
inline void emit_after_error(log::Deferred& records) noexcept {
  for (;;) {
    try {
      records.emit();
      return;
    } catch (const CallerError&) {
      // the records after it are written by the next round
    } catch (...) { return; }
  }
}

// Runs g, which holds the lock of shared objects and so runs no Python code
// (threads.hpp's rules: no park point, no with_gil): the records the library
// writes meanwhile wait (log::Deferred) and are written once g has let the
// lock go, with the GIL. Where g fails, they are written all the same, and
// what their handlers raise gives way to g's error.
template <class G>
std::invoke_result_t<G> emitting_records_after(G&& g) {
  using R = std::invoke_result_t<G>;
  log::Deferred records;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<G>(g)();
      records.emit();
    } else {
      R result = std::forward<G>(g)();
      records.emit();
      return result;
    }
  } catch (...) {
    emit_after_error(records);
    throw;
  }
}

// Runs f, which touches no Python object, without the GIL while it reads
// objects callers share between threads (documents, accounts, stores). f
// asks nothing the program may answer (the bank data, the module's tables):
// what it needs of them is asked before.
template <class F>
decltype(auto) reading_shared_objects(F&& f, std::source_location where = std::source_location::current()) {
  exit_gate::refuse_if_forked_past_native_work();
  return emitting_records_after([&]() -> decltype(auto) {
    GilReleased released(where);
    std::shared_lock<SharedObjectsLock> reading(shared_objects_lock(), std::defer_lock);
    {
      exit_gate::Waiting waiting(where);
      reading.lock();
    }
    return f();
  });
}

// Takes `lock` (a mutex or a lock of one): at once when it is free, else
// waited for without the GIL, which the thread that holds the lock may need
// before it lets go. The wait is no native work: a holder the interpreter
// has ended never lets go, and exit must not wait for its waiters.
template <class Lock>
void lock_without_gil(Lock& lock) {
  if (!holds_gil()) return exit_gate::lock_waiting(lock);
  if (lock.try_lock()) return;
  waiting_without_gil([&] { lock.lock(); });
}

// Held while a caller changes a shared object, with the GIL throughout:
// taken at once when no read or change is inside; else waited for without
// the GIL (reads that come meanwhile wait behind it), and taken once the GIL
// is back, so that the holder never waits for the GIL or anything else.
class ChangingSharedObjects {
 public:
  ChangingSharedObjects() {
    SharedObjectsLock& lock = shared_objects_lock();
    while (!lock.try_lock()) waiting_without_gil([&] { lock.wait_to_change(); });
  }
  ~ChangingSharedObjects() { shared_objects_lock().unlock(); }
  ChangingSharedObjects(const ChangingSharedObjects&) = delete;
  ChangingSharedObjects& operator=(const ChangingSharedObjects&) = delete;
};

// Runs f, a change of objects callers share between threads, under their
// lock, with the GIL. f runs no Python code and lets go of no Python object
// (threads.hpp's rules): what the change needs to ask the program (the bank
// data, the module's tables, the truth of an argument) is asked before, its
// result is made into Python objects after, and the records it writes are
// written once the lock is let go.
template <class F>
decltype(auto) changing_shared_objects(F&& f) {
  return emitting_records_after([&]() -> decltype(auto) {
    ChangingSharedObjects changing;
    return f();
  });
}

}  // namespace kestrum::py_api
