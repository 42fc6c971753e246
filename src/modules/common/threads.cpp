#include "modules/common/threads.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

namespace {

py::object checked(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

int checked(int result) {
  if (result < 0) throw py::error_already_set();
  return result;
}

}  // namespace

py::object attr_of(py::handle value, const char* name) {
  return checked(parked(PyObject_GetAttrString, value.ptr(), name));
}

py::str str_of(py::handle value) { return checked(parked(PyObject_Str, value.ptr())); }

py::str repr_of(py::handle value) { return checked(parked(PyObject_Repr, value.ptr())); }

size_t len_of(py::handle value) {
  const Py_ssize_t n = parked(PyObject_Length, value.ptr());
  if (n < 0) throw py::error_already_set();
  return static_cast<size_t>(n);
}

py::list list_of(py::handle value) { return checked(parked(PySequence_List, value.ptr())); }

bool truth_of(py::handle value) { return checked(parked(PyObject_IsTrue, value.ptr())) == 1; }

void release_or_park(py::object& value) {
  PyObject* held = value.release().ptr();
  if (held != nullptr) run_or_park([held] { Py_DECREF(held); });
}

bool compare_of(py::handle a, py::handle b, int op) {
  return checked(parked(PyObject_RichCompareBool, a.ptr(), b.ptr(), op)) == 1;
}

bool is_instance_of(py::handle value, py::handle type) {
  if (Py_TYPE(value.ptr()) == reinterpret_cast<PyTypeObject*>(type.ptr())) return true;
  return checked(parked(PyObject_IsInstance, value.ptr(), type.ptr())) == 1;
}

}  // namespace kestrum::py_api
