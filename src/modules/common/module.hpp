// What every extension module of the package does when it is set up: the
// exception translation, the module's `__all__`, its logger record, and the
// publishing of its public names.
#pragma once
#include <pybind11/pybind11.h>

#include "modules/common/caller_object.hpp"
#include "modules/common/private_api.hpp"

// The entry point of an extension module of the package, in place of
// PYBIND11_MODULE: a set-up that fails ends the import with its own error,
// unchanged (an outside library's exception stays that exception), instead
// of an ImportError "initialization failed" that merely wraps it. pybind11
// writes no signature into the docstrings made during the set-up. In a
// subinterpreter the import fails at once (module_definition).
#define KESTRUM_MODULE(name, variable)                                                               \
  static void PYBIND11_CONCAT(kestrum_set_up_, name)(::pybind11::module_&);                          \
  static int PYBIND11_CONCAT(kestrum_exec_, name)(PyObject * module) {                               \
    return ::kestrum::py_api::run_set_up(module, &PYBIND11_CONCAT(kestrum_set_up_, name));           \
  }                                                                                                  \
  extern "C" PYBIND11_EXPORT PyObject* PYBIND11_CONCAT(PyInit_, name)();                             \
  extern "C" PYBIND11_EXPORT PyObject* PYBIND11_CONCAT(PyInit_, name)() {                            \
    return ::kestrum::py_api::private_api::module_definition(PYBIND11_TOSTRING(name),                \
                                                             &PYBIND11_CONCAT(kestrum_exec_, name)); \
  }                                                                                                  \
  void PYBIND11_CONCAT(kestrum_set_up_, name)(::pybind11::module_ & variable)

namespace kestrum::py_api {
namespace py = pybind11;

// Starts the set-up of module `m` (full name e.g. "kestrum.sepa"): sets the
// documentation text and an empty `__all__`, installs the error translation
// and writes DEBUG "load module %s" through the module's logger.
void begin_module(py::module_& m, const char* fullname, const char* doc);

// Makes obj public: a module attribute, listed in `__all__` unless the name
// begins with "_". Returns obj.
py::object publish(py::module_& m, const char* name, py::object obj);

// Runs a module's set-up once per process (the exec step of the module's
// entry point): 0 on success; -1 with the set-up's error set, a C++ error
// translated as a call's would be.
int run_set_up(PyObject* module, void (*set_up)(py::module_&));

// Python's logging.getLogger(name).
CallerObject get_logger(const char* name);

}  // namespace kestrum::py_api
