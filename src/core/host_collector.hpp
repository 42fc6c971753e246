// The host's cyclic collector as the boundary holds it off.
//
// Python's collector starts at an allocation, on whichever thread makes it,
// and runs there the finalizers of what it collects: Python code, which may
// give the GIL up, where the interpreter may end a daemon thread in the
// middle of the library's frames. So the boundary holds the collector off
// while the library's code holds the GIL, and gives the program its own
// setting back wherever Python code may run (modules/common/collector.hpp).
//
// Kept in the core so that every extension module, each with its own copy of
// the boundary, sees the one hold: a callback of one module made inside
// another module's call finds the collector held already. The hold is read
// and written with the GIL only.
#pragma once
#include <atomic>

#include "core/errors.hpp"

namespace kestrum::host_collector {

// -1 while the boundary does not hold the collector off (it is as the
// program set it); else it is held off, and this is the program's own
// setting: 1 enabled, 0 disabled.
extern KESTRUM_API int held;

// The host's state of the thread that runs the collection under way, from
// its start to its end, as the package's entry in gc.callbacks notes it;
// null between collections. Written with the GIL, read by threads without
// it (modules/common/collector.hpp).
extern KESTRUM_API std::atomic<const void*> collecting_thread;

// The longest such a thread waits at a time for another thread's
// collection to catch up, in microseconds: 5 ms, the interpreter's switch
// interval unless the program set another (tests change it, so as to
// depend on no machine's speed).
extern KESTRUM_API std::atomic<long long> wait_bound_us;

namespace testing {
// For tests: what the calling thread did, back from native work while a
// collection ran.
struct Returns {
  long long own = 0;        // in its own collection: went on at once
  long long waited = 0;     // waits begun for another thread's collection
  long long caught_up = 0;  // of those, ended once it had caught up or ended
  long long ran_out = 0;    // of those, ended by the bound
};
KESTRUM_API Returns& returns() noexcept;
// The waits begun by any thread.
extern KESTRUM_API std::atomic<long long> waits_begun;
}  // namespace testing

}  // namespace kestrum::host_collector
