#include "modules/common/module.hpp"

#include <pybind11/detail/exception_translation.h>

#include "core/log.hpp"
#include "modules/common/errors.hpp"

namespace kestrum::py_api {

py::object get_logger(const char* name) { return py::module_::import("logging").attr("getLogger")(name); }

void begin_module(py::module_& m, const char* fullname, const char* doc) {
  m.doc() = doc;
  m.attr("__all__") = py::list();
  register_error_translation();
  kestrum::log::debug(fullname, "load module %s", {std::string(fullname)});
}

// pybind11-private API (detail::), kept to this one function: the module
// cache and the translator chain that PYBIND11_MODULE's own exec step uses.
int run_set_up(PyObject* module, void (*set_up)(py::module_&)) {
  try {
    py::detail::ensure_internals();
    auto m = py::reinterpret_borrow<py::module_>(module);
    if (!py::detail::get_cached_module(m.attr("__spec__").attr("name"))) {
      set_up(m);
      py::detail::cache_completed_module(m);
    }
    return 0;
  } catch (py::error_already_set& e) { e.restore(); } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return -1;
}

py::object publish(py::module_& m, const char* name, py::object obj) {
  if (name[0] != '_') m.attr("__all__").cast<py::list>().append(name);
  m.attr(name) = obj;
  return obj;
}

}  // namespace kestrum::py_api
