// Native work and the end of the process.
//
// Libraries under the core clean up as the process exits: OpenSSL frees its
// locks, its random generator and its tables from an exit handler, and a
// thread still inside OpenSSL then crashes. A host that ends its threads only
// where they come back to it (Python ends a daemon thread when it asks for
// the GIL again) leaves them running in native code until then. So:
//
// - Native work that runs beside the host's threads is counted while it
//   runs (`Inside`; the Python boundary counts every stretch without the
//   GIL).
// - The host's exit, before any library's clean-up, calls `close`: no thread
//   enters from then on, and it waits, bounded, until every thread inside
//   has left or parked. A thread that enters after it parks at once.
// - Long work calls `checkpoint` at its steps (between the steps of a
//   transfer, between the candidates of a key generation) and parks there
//   once the process is ending, so that exit waits for one step at most.
// - A wait for something outside (a lock another thread holds, a slice of
//   another thread's upload, the application's own code) is not work: the
//   thread is not counted while it waits (`Waiting`), and it parks where the
//   wait ends if the process is ending by then.
//
// A parked thread never runs again and holds what it held: the process ends
// around it.
//
// fork() waits for native work in the same way: the child has only the
// forking thread, and a lock that another thread held inside a C library
// (libxml2's dictionaries, OpenSSL's stores, libcurl's start-up, ICU's
// caches, glibc's converters) would stay taken there for good. So the fork
// lets no thread into native work, and waits until every thread inside has
// left or reached its next checkpoint, which it passes only once the fork is
// done; a checkpoint lies between two calls into those libraries, never
// inside one's lock. Each thread that gets there wakes the fork: it waits
// for the steps, not for a clock. Its bound is the awaited threads' own
// progress: a thread that ran kForkWait of its own processor time without
// reaching a step, or slept that long inside one, is stuck, and the fork
// goes ahead; a thread that only waits for a processor is never judged so.
// The child then refuses native work (forked_past_native_work).
//
// No thread waits for a fork while it holds a ForkSafeMutex, which the
// fork's own handlers take after this wait: where it would (entering native
// work, a checkpoint, the end of a SystemWait), it goes on and stays counted,
// and the fork waits for its next step. The test builds end the process at
// every such place a thread reaches while it holds one, fork or not, with
// the place in the message (KESTRUM_CHECK_FORK_WAITS): holders do short work
// on memory only (core/fork_safe_mutex.hpp).
//
// The host may also end a thread that comes back to it with an unwind of its
// own (pthread_exit()), which runs the destructors of every frame it passes
// and ends the process where it meets a frame that may not throw. Where that
// can happen, `run_or_park` stops it and parks the thread.
#pragma once
#include <atomic>
#include <chrono>
#include <exception>
#include <source_location>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::exit_gate {

// Counts the calling thread as inside native work for its lifetime (nested
// scopes count once). Parks at once when the gate is closed.
class KESTRUM_API Inside {
 public:
  explicit Inside(std::source_location where = std::source_location::current());
  ~Inside();
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  bool outer_counted_;
};

// Within native work: the calling thread waits and is not counted while this
// scope lasts. Parks at its end when the gate closed in the meantime.
class KESTRUM_API Waiting {
 public:
  explicit Waiting(std::source_location where = std::source_location::current()) noexcept;
  ~Waiting();
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

 private:
  int outer_;  // what the thread was doing before
  std::source_location where_;
};

// Within native work: a wait in a system call that holds no lock of a C
// library meanwhile (libcurl's poll of a transfer's sockets, the open, read,
// write or sync of a file, which a FIFO or a slow disk may hold up for
// good). Exit still waits for it, since what the thread does next uses the
// libraries' state; a fork does not, and the thread goes on once the fork
// is done. A thread that holds a ForkSafeMutex stays working instead: the
// fork then waits for it, since it would wait for that mutex in turn.
class KESTRUM_API SystemWait {
 public:
  explicit SystemWait(std::source_location where = std::source_location::current()) noexcept;
  ~SystemWait();
  SystemWait(const SystemWait&) = delete;
  SystemWait& operator=(const SystemWait&) = delete;

 private:
  bool counted_;
  std::source_location where_;
};

// Takes `lock` (a mutex or a lock of one) whose holder may be parked for
// good (it holds it across a callback or a checkpoint): at once when it is
// free, else waited for as a Waiting scope, so that exit does not wait for
// the waiter in turn.
template <class Lock>
void lock_waiting(Lock& lock) {
  if (lock.try_lock()) return;
  Waiting waiting;
  lock.lock();
}

// A mutex that lock_waiting takes wherever it is locked.
template <class Mutex>
class WaitedMutex {
 public:
  template <class... Args>
  explicit WaitedMutex(Args&&... args) : mutex_(std::forward<Args>(args)...) {}
  void lock() { lock_waiting(mutex_); }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }

 private:
  Mutex mutex_;
};

// The calling thread stops being counted and waits for the process to end.
[[noreturn]] KESTRUM_API void park() noexcept;

namespace detail {
// The same, for a thread that its host ended inside a last_guard and that
// no park point nearer to its end stopped: noted for the tests.
[[noreturn]] KESTRUM_API void park_past_park_points() noexcept;

// Parks the thread in its destructor unless the scope was left by a return
// or a C++ exception.
template <bool kLastGuard>
class ParkUnlessLeft {
 public:
  ParkUnlessLeft() = default;
  ~ParkUnlessLeft() {
    if (left_) return;
    if constexpr (kLastGuard)
      park_past_park_points();
    else
      park();
  }
  ParkUnlessLeft(const ParkUnlessLeft&) = delete;
  ParkUnlessLeft& operator=(const ParkUnlessLeft&) = delete;
  void left() noexcept { left_ = true; }

 private:
  bool left_ = false;
};

template <bool kLastGuard, class F, class R = std::invoke_result_t<F>>
R run_parking(F&& f) {
  ParkUnlessLeft<kLastGuard> guard;
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(f)();
      guard.left();
    } else {
      R result = std::forward<F>(f)();
      guard.left();
      if constexpr (std::is_reference_v<R>)
        return std::forward<R>(result);
      else
        return result;
    }
  } catch (const std::exception&) {
    guard.left();
    throw;
  }
}
}  // namespace detail

// Runs f; a thread that its host ends inside f parks there instead of
// unwinding any further: a park point. It encloses the one step that may
// end the thread (taking the GIL back, a call of the host's code) as
// closely as it can, so that the unwind passes no frame of ours.
//
// The host's end is an unwind without a C++ exception object. It is stopped
// by a destructor that never returns, not by a handler: a handler that
// catches it while another exception is being handled (an error being
// translated for the host, say) ends the process instead. What f throws
// leaves as usual; f throws only kinds of std::exception.
template <class F>
decltype(auto) run_or_park(F&& f) {
  return detail::run_parking<false>(std::forward<F>(f));
}

// Runs f, a whole call from the host or a whole callback into it, as
// run_or_park does: the last guard, which keeps an end that no park point
// inside f stopped from unwinding into the host. Such an end has passed
// frames of f whose destructors ran without the host's state; the thread
// parks here all the same and is noted (testing::past_park_points), so that
// tests name the step that lacks its park point.
template <class F>
decltype(auto) last_guard(F&& f) {
  return detail::run_parking<true>(std::forward<F>(f));
}

namespace detail {
extern KESTRUM_API std::atomic<bool> g_closed;
// Nonzero once close() has begun, while a fork waits and while a test counts
// checkpoints: the one value checkpoint() reads on its way through.
extern KESTRUM_API std::atomic<int> g_armed;
// checkpoint() when armed: parks when the gate is closed, lets a fork that
// waits go first, counts.
[[gnu::cold]] KESTRUM_API void armed_checkpoint(const std::source_location& where);
#ifdef KESTRUM_CHECK_FORK_WAITS
// The test builds: ends the process, naming `where`, when the calling thread
// holds a ForkSafeMutex at a place where it may wait for a fork.
KESTRUM_API void check_fork_wait_point(const std::source_location& where) noexcept;
#endif
}  // namespace detail

// True once close() has begun.
inline bool closed() noexcept { return detail::g_closed.load(); }

// Parks the calling thread when the gate is closed, waits while a fork is
// made; else returns at once. Cheap enough for every line or element of a
// long parse.
inline void checkpoint(std::source_location where = std::source_location::current()) {
#ifdef KESTRUM_CHECK_FORK_WAITS
  detail::check_fork_wait_point(where);
#endif
  if (detail::g_armed.load(std::memory_order_relaxed) != 0) detail::armed_checkpoint(where);
}

namespace testing {
// For tests only: counts the checkpoints the calling thread passes while the
// scope lasts, without closing the gate (scopes on one thread nest; the
// inner one counts).
class KESTRUM_API CheckpointCount {
 public:
  CheckpointCount();
  ~CheckpointCount();
  CheckpointCount(const CheckpointCount&) = delete;
  CheckpointCount& operator=(const CheckpointCount&) = delete;
  long long passed() const noexcept { return passed_; }

 private:
  long long passed_ = 0;
  long long* outer_;
};

// For tests and benchmarks only: the longest stretch of native work the
// calling thread ran while the scope lasts without a point where a fork may
// go ahead of it (entering or leaving native work, a checkpoint, the start
// or end of a SystemWait or a Waiting scope), in its own processor time,
// and the points it began and ended at.
class KESTRUM_API StretchWatch {
 public:
  struct Stretch {
    std::chrono::nanoseconds cpu{0};
    std::source_location from;
    std::source_location to;
  };
  StretchWatch();
  ~StretchWatch();
  StretchWatch(const StretchWatch&) = delete;
  StretchWatch& operator=(const StretchWatch&) = delete;
  const Stretch& longest() const noexcept { return longest_; }
  // Stretches measured so far.
  long long stretches() const noexcept { return stretches_; }

 private:
  friend struct StretchMarks;
  Stretch longest_;
  long long stretches_ = 0;
  std::chrono::nanoseconds begun_{-1};  // the open stretch's start; -1: none open
  std::source_location from_;
  StretchWatch* outer_;
};
}  // namespace testing

// Lets no thread into native work from now on and waits until none is
// inside, at most `bound`. True when none was left inside in time.
KESTRUM_API bool close(std::chrono::milliseconds bound) noexcept;

// The longest the process's exit waits in all, over every wait it makes
// (for the bank-data package's turn, for threads inside native work).
inline constexpr std::chrono::milliseconds kExitWait{10000};

// What is left of kExitWait, and a wait's time taken from it.
KESTRUM_API std::chrono::milliseconds exit_wait_left() noexcept;
KESTRUM_API void exit_wait_spent(std::chrono::steady_clock::duration waited) noexcept;

// Runs wait(bound), one of the exit's waits, bounded by what is left of
// kExitWait, and takes the time it took from that.
template <class Wait>
decltype(auto) exit_wait(Wait&& wait) {
  struct Spent {
    std::chrono::steady_clock::time_point begun = std::chrono::steady_clock::now();
    ~Spent() { exit_wait_spent(std::chrono::steady_clock::now() - begun); }
  } spent;
  return std::forward<Wait>(wait)(exit_wait_left());
}

// How far a thread inside native work may get without reaching its next
// step before a fork stops waiting for it: this much of its own processor
// time, or this long asleep inside the step. No step of the library comes
// near it; a thread that only waits for a processor never reaches it.
inline constexpr std::chrono::milliseconds kForkWait{5000};

// True in a child whose fork (or an ancestor's) went ahead while another
// thread was stuck inside native work: what that thread held inside a C
// library may be held for good here.
KESTRUM_API bool forked_past_native_work() noexcept;

// Throws RuntimeError where forked_past_native_work(): before native work
// that could wait for good on such a lock.
KESTRUM_API void refuse_if_forked_past_native_work();

// The threads counted inside now (for tests).
KESTRUM_API int inside_count() noexcept;

// The threads parked so far (for tests).
KESTRUM_API int parked_count() noexcept;

namespace testing {
// The system's ids (gettid) of the threads parked by a last_guard so far,
// at most the first 64.
KESTRUM_API std::vector<long> past_park_points();

// Sets the bound of the next forks' waits (kForkWait otherwise).
KESTRUM_API void set_fork_wait(std::chrono::milliseconds bound) noexcept;
}  // namespace testing

}  // namespace kestrum::exit_gate
