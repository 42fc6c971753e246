// Docstrings of special methods (__len__, __lt__, ...) in the form Python
// gives its own: a first line that inspect.signature and help() read as the
// text signature, then Python's short description.
//
//   cls.def("__len__", f, py::doc(api::slot_doc("__len__")));
#pragma once
#include <string_view>

namespace kestrum::py_api {

// The docstring of the special method `name`; a name without one is a
// programming error (std::logic_error at module set-up).
const char* slot_doc(std::string_view name);

}  // namespace kestrum::py_api
