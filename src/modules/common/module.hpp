// What every extension module of the package does when it is set up: the
// exception translation, the module's `__all__`, its logger record, and the
// publishing of its public names.
#pragma once
#include <pybind11/pybind11.h>

namespace kestrum::py_api {
namespace py = pybind11;

// Starts the set-up of module `m` (full name e.g. "kestrum.sepa"): sets the
// documentation text and an empty `__all__`, installs the error translation
// and writes DEBUG "load module %s" through the module's logger.
void begin_module(py::module_& m, const char* fullname, const char* doc);

// Makes obj public: a module attribute, listed in `__all__` unless the name
// begins with "_". Returns obj.
py::object publish(py::module_& m, const char* name, py::object obj);

// Python's logging.getLogger(name).
py::object get_logger(const char* name);

}  // namespace kestrum::py_api
