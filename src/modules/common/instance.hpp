// Objects made by `Cls.__new__(Cls)` alone have no C++ object behind them.
// pybind11 would hand such an object's methods freshly allocated, unbuilt
// memory; guarding a module's classes makes every such use fail with
// TypeError "object is not initialized" instead.
#pragma once
#include <pybind11/pybind11.h>

namespace kestrum::py_api {

// Guards every class registered so far whose __module__ is `module`, and
// gives each the binding library's `_pybind11_conduit_v1_` method through
// the library's own entry (entry.hpp), as every other method of the class.
// Called at the end of a module's set-up.
void guard_unbuilt_instances(const char* module);

// Gives `cls`, whose constructor (its __init__, or its metaclass's
// __call__) is a method of the library's entry, the signature inspect shows
// of the class: 3.13's inspect cannot read it off such a method. Does
// nothing before 3.13. guard_unbuilt_instances does it for every bound
// class; classes made otherwise (exception classes) call it themselves.
void show_constructor_signature(pybind11::handle cls);

}  // namespace kestrum::py_api
