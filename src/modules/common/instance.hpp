// The C++ object behind `self`, refusing instances whose object was never
// built: `Cls.__new__(Cls)` gives a Python object without its C++ object, and
// a method called on it must fail cleanly instead of touching raw memory.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace kestrum::py_api {
namespace py = pybind11;

template <class T>
T& self_of(py::handle self, const char* method = nullptr) {
  const py::detail::type_info* tinfo = py::detail::get_type_info(typeid(T));
  if (tinfo == nullptr || !PyObject_TypeCheck(self.ptr(), tinfo->type)) {
    std::string type_name = tinfo ? tinfo->type->tp_name : "object";
    throw py::type_error("descriptor '" + std::string(method ? method : "method") + "' for '" + type_name +
                         "' objects doesn't apply to a '" + Py_TYPE(self.ptr())->tp_name + "' object");
  }
  for (auto v_h : py::detail::values_and_holders(reinterpret_cast<py::detail::instance*>(self.ptr()))) {
    if (!v_h.holder_constructed() || v_h.value_ptr() == nullptr)
      throw py::type_error(std::string(Py_TYPE(self.ptr())->tp_name) + " object is not initialized");
  }
  return self.cast<T&>();
}

}  // namespace kestrum::py_api
