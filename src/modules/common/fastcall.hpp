// Module-level functions bound as plain vectorcall builtins
// (METH_FASTCALL | METH_KEYWORDS) instead of through pybind11's generic
// dispatch: for hot functions whose whole cost is the call itself. The
// argument check is the same Signature::bind; exceptions are translated by
// the registered translators, as for every other binding.
#pragma once
#include <pybind11/pybind11.h>

#include <string_view>

#include "modules/common/accepts.hpp"

namespace kestrum::py_api {

using FastBody = py::object (*)(Call& call);

// Creates the function (named after sig, with sig's text signature) as an
// attribute-less builtin of module m; the caller publishes it.
py::object fast_function(py::module_& m, Signature sig, FastBody body, std::string_view doc_body = {});

}  // namespace kestrum::py_api
