// The interpreter's steps before the process exits: no collection starts
// inside a library call once the exit has begun, and no thread of the
// library may still be inside native work when the C libraries clean up.
#pragma once

namespace kestrum::py_api {

// Registers, once, Python's exit handler that holds the cyclic collector's
// automatic collections off, and the hook that closes the exit gate
// (core/exit_gate.hpp) and waits for the threads inside native work. Called
// by the package root.
void install_exit_hook();

}  // namespace kestrum::py_api
