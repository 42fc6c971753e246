// What the host (the Python interpreter) keeps of a thread while that thread
// has given up the host's lock: the boundary stores the thread's state here
// when it gives the GIL up, and core callbacks take the GIL back with it. It
// lives in the core so that every extension module of the package, each with
// its own copy of the boundary, finds the same one.
#pragma once
#include "core/errors.hpp"

namespace kestrum::host_thread {

// The calling thread's slot: its state while it runs without the host's
// lock, null while it holds it.
KESTRUM_API void*& released_state() noexcept;

}  // namespace kestrum::host_thread
