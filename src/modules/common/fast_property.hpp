// Read-only properties whose getter is a builtin of the class (function.hpp)
// with a short way for exact instances: for hot properties whose whole cost
// is the call.
//
//   api::fast_property<Transaction>(cls, "iban", [](const Transaction& t) { return ...; }, doc);
//
// The attribute is the same `property` object def_property makes
// (same doc, no setter, no deleter), so reading, setting and deleting behave
// as before. Only an exact instance of the class whose C++ value is there
// takes the short way; any other call goes to the library's getter
// (entry.hpp), which answers as every property's does. Exceptions are
// translated as at every entry.
#pragma once
#include <pybind11/pybind11.h>

#include "modules/common/entry.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

namespace fast_property_detail {

// One property getter; lives as long as the process (the getter function
// keeps a raw pointer to it).
struct Getter {
  PyTypeObject* type;
  py::object (*call)(const void* value, void (*get)());
  void (*get)();
  py::object slow;  // the library's getter of the same property, for any other call
};

// Makes the property `name` of `cls` from `getter`.
void install(py::handle cls, const char* name, Getter* getter, const char* doc);

}  // namespace fast_property_detail

template <class T, class... Options>
void fast_property(py::class_<T, Options...>& cls, const char* name, py::object (*get)(const T&), const char* doc) {
  using Get = py::object (*)(const T&);
  auto* g = new fast_property_detail::Getter{
      reinterpret_cast<PyTypeObject*>(cls.ptr()),
      [](const void* value, void (*erased)()) { return reinterpret_cast<Get>(erased)(*static_cast<const T*>(value)); },
      reinterpret_cast<void (*)()>(get),
      entry_detail::getter_function(cls, name,
                                    [get](const CallerObject& self, Call&) { return get(entry_detail::bound<T>(self)); }),
  };
  fast_property_detail::install(cls, name, g, doc);
}

}  // namespace kestrum::py_api
