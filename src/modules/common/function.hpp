// The library's functions as the interpreter's own kinds, so that
// profilers, help(), inspect and documentation tools take them as they take
// the functions of a built-in type: a method (a constructor among them) is
// a method descriptor, what `str.upper` is; a class method a class-method
// descriptor; a function of a class that is no method (a property's
// accessor, a static method) a builtin function whose __self__ is the
// class, so that it is named after it ("Account.iban"); a module's function
// a builtin of its module. Their names, text signatures and docstrings are
// the interpreter's reading of the definition: `name`, and a docstring that
// may begin with "name($self, ...)\n--\n\n".
//
// The interpreter hands such a function's C code no pointer of ours, only
// self and the arguments. So each definition gets an entry point of its own
// from a fixed set made at compile time, which finds its call and record in
// the slot of the same index. Every extension module has its own set (this
// file is linked into each).
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "modules/common/caller_object.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

// What an entry point runs: `record` (lives as long as the process) with the
// arguments as the interpreter passes them. self is the instance for a
// method (checked by the interpreter to be of the class), the class for a
// class method or a function of a class, the module for a module's
// function, null for a function of neither.
using EntryCall = PyObject* (*)(const void* record, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames);

// The definition of one function, whose entry point runs call(record, ...).
// Lives as long as the process: the interpreter's objects made of it keep a
// pointer to it.
PyMethodDef* define_function(std::string name, std::string doc, EntryCall call, const void* record);

// The interpreter's objects of a definition.
py::object method_descriptor(py::handle cls, PyMethodDef* def);
py::object class_method_descriptor(py::handle cls, PyMethodDef* def);
// self: the class, the module or none; module: the __module__ text, or none.
py::object builtin_function(PyMethodDef* def, py::handle self, py::handle module);

// Whether `function` is one of this module's functions as an instance
// reaches it (a method bound to it) or a class does (a method descriptor).
bool is_library_function(const CallerObject& function) noexcept;

}  // namespace kestrum::py_api
