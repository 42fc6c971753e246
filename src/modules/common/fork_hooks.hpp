// os.fork()'s hooks of the library. A child of fork() has only the thread
// that forked; whatever another thread of the parent held, it holds for good
// unless the fork made it fresh. The core does that for its own locks
// (core/fork_safe_mutex.hpp, core/shared_objects.hpp, core/exit_gate.cpp);
// these hooks add what needs the interpreter: waiting without the GIL.
#pragma once

namespace kestrum::py_api {

// Registers, once, the hold of changes to shared objects across os.fork().
// Called by the package root.
void install_fork_hooks();

// That hold, for another hook that takes a lock of its own after it: a
// change may wait for that lock (the bank-data turn), so the hold comes
// first.
void hold_changes_for_fork();
void release_changes_after_fork();

}  // namespace kestrum::py_api
