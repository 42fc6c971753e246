// Module-level functions and methods bound as plain vectorcall builtins
// (METH_FASTCALL | METH_KEYWORDS) instead of through pybind11's generic
// dispatch: every module-level function (module_function, accepts.hpp), so
// that it is a builtin of its module as Python's own are, and hot methods
// whose whole cost is the call itself. The argument check is the same
// Signature::bind; exceptions are translated by the registered translators,
// as for every other binding.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>
#include <string_view>

#include "modules/common/accepts.hpp"

namespace kestrum::py_api {

using FastBody = py::object (*)(Call& call);

// Creates the function (named after sig, with sig's text signature) as a
// builtin of module m; the caller publishes it. As module_function
// (accepts.hpp), for a plain body.
py::object fast_function(py::module_& m, Signature sig, FastBody body, std::string_view doc_body = {});

// A method of a pybind11 class: body receives the instance (not checked:
// as given) and the checked Call.
using FastMethodBody = py::object (*)(py::handle self, Call& call);

namespace detail {
struct FastMethod;
using MethodEntry = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
FastMethod* install_fast_method(py::handle cls, const char* name, std::shared_ptr<const Signature> sig,
                                MethodEntry entry);
PyObject* call_fast_method(const FastMethod& method, FastMethodBody body, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames);
template <FastMethodBody Body>
struct FastMethodSlot {
  static inline FastMethod* method = nullptr;
  static PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return call_fast_method(*method, Body, args, nargs, kwnames);
  }
};
}  // namespace detail

// Gives method `name` of cls, already defined there with cls.def as a
// pybind11 method taking (self, *args, **kwargs) that binds through sig,
// a vectorcall entry that binds through sig and runs Body. The new function
// keeps the name, docstring, module and self object of pybind11's, so that
// Python sees the same method; a call without the instance (the unbound
// method called without arguments) still goes to pybind11's function.
template <FastMethodBody Body>
void fast_method(py::handle cls, const char* name, std::shared_ptr<const Signature> sig) {
  detail::FastMethodSlot<Body>::method =
      detail::install_fast_method(cls, name, std::move(sig), &detail::FastMethodSlot<Body>::entry);
}

}  // namespace kestrum::py_api
