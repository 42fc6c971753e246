// The interpreter's last step before the process exits: no thread of the
// library may still be inside native work when the C libraries clean up.
#pragma once

namespace kestrum::py_api {

// Registers, once, the hook that closes the exit gate (core/exit_gate.hpp)
// and waits for the threads inside native work. Called by the package root.
void install_exit_hook();

}  // namespace kestrum::py_api
