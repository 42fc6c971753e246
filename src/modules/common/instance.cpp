#include "modules/common/instance.hpp"

#include <pybind11/pybind11.h>

#include <string>

namespace kestrum::py_api {
namespace py = pybind11;

namespace {

// Takes the place of the allocation pybind11 makes for an instance whose
// C++ object was never built.
void* refuse_unbuilt(size_t) { throw py::type_error("object is not initialized"); }

}  // namespace

void guard_unbuilt_instances(const char* module) {
  for (auto& [type, infos] : py::detail::get_internals().registered_types_py) {
    py::handle cls(reinterpret_cast<PyObject*>(type));
    if (!py::hasattr(cls, "__module__") || py::str(cls.attr("__module__")).cast<std::string>() != module) continue;
    for (py::detail::type_info* info : infos) info->operator_new = &refuse_unbuilt;
  }
}

}  // namespace kestrum::py_api
