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
// another module's call finds the collector held already. Read and written
// with the GIL only.
#pragma once
#include "core/errors.hpp"

namespace kestrum::host_collector {

// -1 while the boundary does not hold the collector off (it is as the
// program set it); else it is held off, and this is the program's own
// setting: 1 enabled, 0 disabled.
extern KESTRUM_API int held;

}  // namespace kestrum::host_collector
