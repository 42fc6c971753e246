/*
 * Builds the short-way property: install wraps a Getter in a builtin of the class whose entry is
 * get, then stores that builtin as the getter of a plain property.
 */
#include "modules/common/fast_property.hpp"

#include <string>

#include "modules/common/function.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api::fast_property_detail {

namespace {

PyObject* get(const void* record, PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const auto* g = static_cast<const Getter*>(record);
  const void* value = nullptr;
  if (nargs == 1 && kwnames == nullptr && Py_TYPE(args[0]) == g->type) value = private_api::instance_value(args[0]);
  // A subclass instance, a keyword, a wrong argument count or an instance with no C++ value all
  // reach the slow getter with the arguments unchanged, so their errors match every other
  // property's.
  if (!value) return PyObject_Vectorcall(g->slow.ptr(), args, static_cast<size_t>(nargs), kwnames);
  // A thread the interpreter ends in here parks: it must not return into
  // Python.
  collector::HeldOff held_off;
  return last_guard([&]() -> PyObject* {
    try {
      // call casts value back to T and runs the erased get on it.
      return g->call(value, g->get).release().ptr();
    } catch (const std::exception&) { private_api::translate_current_exception(); }
    return nullptr;
  });
}

}  // namespace

void install(py::handle cls, const char* name, Getter* g, const char* doc) {
  py::object fget = builtin_function(define_function(name, {}, &get, g), cls, py::str(entry_detail::module_of(cls)));
  py::object property = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type));
  py::setattr(cls, name, property(fget, py::none(), py::none(), py::str(doc ? doc : "")));
}

}  // namespace kestrum::py_api::fast_property_detail
