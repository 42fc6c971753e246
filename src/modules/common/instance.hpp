// Objects made by `Cls.__new__(Cls)` alone have no C++ object behind them.
// pybind11 would hand such an object's methods freshly allocated, unbuilt
// memory; guarding a module's classes makes every such use fail with
// TypeError "object is not initialized" instead.
#pragma once

namespace kestrum::py_api {

// Guards every class registered so far whose __module__ is `module`, and
// gives each the binding library's `_pybind11_conduit_v1_` method through
// the library's own entry (entry.hpp), as every other method of the class.
// Called at the end of a module's set-up.
void guard_unbuilt_instances(const char* module);

}  // namespace kestrum::py_api
