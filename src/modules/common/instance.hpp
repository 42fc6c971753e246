// Objects made by `Cls.__new__(Cls)` alone have no C++ object behind them.
// pybind11 would hand such an object's methods freshly allocated, unbuilt
// memory; guarding a module's classes makes every such use fail with
// TypeError "object is not initialized" instead.
#pragma once

namespace kestrum::py_api {

// Guards every class registered so far whose __module__ is `module`.
// Called at the end of a module's set-up.
void guard_unbuilt_instances(const char* module);

}  // namespace kestrum::py_api
