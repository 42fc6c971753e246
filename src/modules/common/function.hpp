// The library's own function object: every method, constructor, property
// accessor, special method and static method the package puts on a class
// is one, and so is every callable it hands to Python outside a module's
// namespace. Module-level functions stay builtins of their module, as
// Python's own are (entry.cpp).
//
// A builtin names its class after its __self__, which for these would be
// the record the call runs ("PyCapsule.set_mandate", and " from
// builtins.PyCapsule" in help()). This object carries its own names
// (`__qualname__` "Account.set_mandate") and binds to an instance as a
// function written in Python does, so that Python, help() and inspect see
// a method of its class: a bound method prints as
// `<bound method Account.set_mandate of ...>`. Its `__doc__` and
// `__text_signature__` are read off the same "name(...)\n--\n\n" header a
// builtin's docstring carries, exactly as Python reads a builtin's.
//
// A call goes straight to the entry (vectorcall), self first for a method:
// Python calls a method found on an instance unbound
// (Py_TPFLAGS_METHOD_DESCRIPTOR), without making a bound method.
//
// The class is one for the process: the first module that needs it makes
// it, every other finds it in the core (core/host_types.hpp).
#pragma once
#include <pybind11/pybind11.h>

#include <string_view>

namespace kestrum::py_api {
namespace py = pybind11;

struct LibraryFunction {
  PyObject ob_base;
  vectorcallfunc vectorcall;  // the entry, handed this object
  const void* record;         // what the entry runs; lives as long as the process
  PyObject* name;             // __name__
  PyObject* qualname;         // __qualname__: "Class.name"
  PyObject* module;           // __module__: a str, or None
  PyObject* doc;              // __doc__ without the text signature, or None
  PyObject* text_signature;   // __text_signature__, or None
  PyObject* weakrefs;
};

// A function whose call is `call` (with the function itself first, its
// record found through record_of). `module` is a str or null (None); doc
// may begin with a text signature under `name`.
py::object new_library_function(vectorcallfunc call, const void* record, std::string_view name,
                                std::string_view qualname, py::handle module, std::string_view doc);

inline const void* record_of(PyObject* function) { return reinterpret_cast<LibraryFunction*>(function)->record; }

// The class of the library's functions.
py::handle library_function_type();

}  // namespace kestrum::py_api
