#include "modules/common/threads.hpp"

#include <optional>

namespace kestrum::py_api {

void check_signals() {
  if (parked(PyErr_CheckSignals) != 0) throw_error_already_set();
}

namespace {

// True where reading `value.__notes__` runs no Python code: the generic
// attribute look-up, and no such name on the class (a descriptor there
// might be Python code).
[[maybe_unused]] bool notes_read_in_c(PyObject* value) {
  static PyObject* const name = PyUnicode_InternFromString("__notes__");
  PyTypeObject* type = Py_TYPE(value);
  return name != nullptr && type->tp_getattro == PyObject_GenericGetAttr &&
         private_api::type_lookup(type, name) == nullptr;
}

}  // namespace

void throw_error_already_set() {
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* value = PyErr_GetRaisedException();
  if (value != nullptr && !notes_read_in_c(value)) {
    // A thread the interpreter ends in the exception's code unwinds
    // pybind11's frames, which let go of the exception (and, through it,
    // of its class and traceback) without a thread state: the reference
    // held here, which a parked thread never lets go of, leaves them
    // nothing to free.
    PyErr_SetRaisedException(Py_NewRef(value));
    std::optional<pybind11::error_already_set> error;
    park_point([&] { error.emplace(); });
    Py_DECREF(value);
    throw std::move(*error);
  }
  PyErr_SetRaisedException(value);
#endif
  throw pybind11::error_already_set();
}

}  // namespace kestrum::py_api
