/*
 * Shared steps for setting up each extension module. run_set_up runs a module's set-up function
 * through private_api::exec_module, with pybind11's signature lines turned off only while it runs.
 * begin_module and publish give the module its docstring, its `__all__` and its public names.
 */
#include "modules/common/module.hpp"

#include "core/log.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {

CallerObject get_logger(const char* name) {
  return call_or_park(import_or_park("logging").attr("getLogger"), py::make_tuple(name));
}

void begin_module(py::module_& m, const char* fullname, const char* doc) {
  m.doc() = doc;
  m.attr("__all__") = py::list();
  register_error_translation();
  prepare_conversions();
  kestrum::log::debug(fullname, "load module %s", {std::string(fullname)});
}

int run_set_up(PyObject* module, void (*set_up)(py::module_&)) {
  // Docstrings open with the signature lines a Signature writes, not with
  // pybind11's own.
  py::options options;
  options.disable_function_signatures();
  return private_api::exec_module(module, set_up);
}

py::object publish(py::module_& m, const char* name, py::object obj) {
  // A name starting with an underscore becomes an attribute but stays out of `__all__`, so
  // "_reduce_builtin" is reachable yet skipped by a star import.
  if (name[0] != '_') m.attr("__all__").cast<py::list>().append(name);
  m.attr(name) = obj;
  return obj;
}

}  // namespace kestrum::py_api
