// The host's cyclic collector as the boundary holds it off.
//
// Python's collector starts at an allocation, on whichever thread makes it
// (up to 3.11), or where a thread next checks for pending work after an
// allocation asked for it (from 3.12 on: in Python code, or in
// PyErr_CheckSignals), and runs there the finalizers of what it collects:
// Python code, which may give the GIL up, where the interpreter may end a
// daemon thread in the middle of the library's frames. So the boundary holds
// the collector off while the library's code holds the GIL, so that its
// allocations neither start nor ask for a collection, and gives the program
// its own setting back wherever Python code may run, PyErr_CheckSignals
// included (modules/common/collector.hpp).
//
// Kept in the core so that every extension module, each with its own copy of
// the boundary, sees the one hold: a callback of one module made inside
// another module's call finds the collector held already. The hold is read
// and written with the GIL only.
#pragma once
#include <atomic>
#include <chrono>

#include "core/errors.hpp"

namespace kestrum::host_collector {

// -1 while the boundary does not hold the collector off (it is as the
// program set it); else it is held off, and this is the program's own
// setting: 1 enabled, 0 disabled.
extern KESTRUM_API int held;

// The host's state of the thread that runs the collection under way, from
// its start to its end, as the package's entry in gc.callbacks notes it;
// null between collections, and in a child forked during one (which has
// only the forking thread, and whose host never collects again). Written
// with the GIL, read by threads without it (modules/common/collector.hpp).
extern KESTRUM_API std::atomic<const void*> collecting_thread;

// The count of collections that had ended as that one began. The note
// holds only while the count is still that: where the program took the
// entry out during a collection, the end it never noted is seen here.
extern KESTRUM_API std::atomic<long long> collecting_since;

// The longest such a thread waits at a time for another thread's
// collection to catch up, in microseconds: 5 ms, the interpreter's switch
// interval unless the program set another (tests change it, so as to
// depend on no machine's speed).
extern KESTRUM_API std::atomic<long long> wait_bound_us;

// The shares of a thread's time it may spend in such waits, in millionths:
// nine tenths in all, so that a thread always runs, and a twentieth in
// waits that the collection neither caught up within nor ended, which cost
// a thread beside one that keeps data a few percent
// (bench/bench_threads.py). Tests change them.
extern KESTRUM_API std::atomic<long long> wait_share_ppm;
extern KESTRUM_API std::atomic<long long> ran_out_share_ppm;

// Counts the calling thread among those that made objects in `collection`
// (the count of collections ended before it), more than they freed: once,
// as it first notes so (modules/common/collector.hpp, note_giving_up, with
// the GIL).
KESTRUM_API void count_feeder(long long collection) noexcept;

// The threads counted in `collection`, at least 1; read without the GIL,
// as a hint. Only the latest collection's are kept.
KESTRUM_API long long feeders_of(long long collection) noexcept;

// Whether a thread that made `made` objects, net, in a collection made a
// part of what it counts worth a wait: `count` objects made net since it
// began, by all threads, the program's own included. Its part is at least a
// quarter of an even share among the `feeders` that made objects in it, so
// that threads that feed the collection alike all wait, and a thread beside
// others that make most of it (a thread keeping data, or one whose code is
// Python's alone, neither of which ever waits) does not.
constexpr bool made_its_part(long long made, long long count, long long feeders) noexcept {
  return made > 0 && made * 4 * feeders >= count;
}

using Clock = std::chrono::steady_clock;

// What a thread may still wait, as its share of the time it ran earns it:
// nothing at first, earned at the share of the time passed since, never
// more than the bound. A wait may begin while the thread owes nothing, and
// what it took beyond what was left is paid back before the next.
class KESTRUM_API WaitShare {
 public:
  // What is left from `now`, in microseconds (below 0: owed).
  long long left(Clock::time_point now, long long bound_us, long long share_ppm) noexcept;
  // Spends what a wait took.
  void spend(long long waited_us) noexcept { left_us_ -= static_cast<double>(waited_us); }

 private:
  bool started_ = false;
  double left_us_ = 0;  // fractions of a microsecond kept, so that none is lost over a long run
  Clock::time_point at_{};
};

// What the calling thread keeps between its returns from native work.
struct ThreadWaits {
  WaitShare any;      // for all its waits
  WaitShare ran_out;  // for its waits that ran out
  // The objects it made, net, while it held the GIL between returns, in the
  // collection `made_in` (the count of those ended before it; -1: none).
  long long made = 0;
  long long made_in = -1;
  // The collection in which it was counted among the feeders (-1: none).
  long long fed_in = -1;
  // The youngest generation's count as it last took the GIL back, the
  // collection then under way (-1: none), and how often the GIL had gone
  // from one thread to another by then.
  long long count_at_take = 0;
  long long taken_in = -1;
  unsigned long switches_at_take = 0;
};
KESTRUM_API ThreadWaits& thread_waits() noexcept;

namespace testing {
// For tests: what the calling thread did, back from native work while a
// collection ran on some thread.
struct Returns {
  long long own = 0;        // in its own collection: went on at once
  long long waited = 0;     // waits begun for another thread's collection
  long long caught_up = 0;  // of those, ended once it had caught up or ended
  long long ran_out = 0;    // of those, ended by the bound
  long long made_none = 0;  // went on at once: it had made nothing, net, in that collection
  long long made_little = 0;  // went on at once: what it made there was no part worth a wait
  long long spent = 0;      // went on at once: it owed waiting time
};
KESTRUM_API Returns& returns() noexcept;
// The waits begun by any thread.
extern KESTRUM_API std::atomic<long long> waits_begun;
}  // namespace testing

}  // namespace kestrum::host_collector
