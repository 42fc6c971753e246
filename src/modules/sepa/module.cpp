// The module kestrum.sepa as Python sees it.
#include <pybind11/pybind11.h>

#include "modules/common/module.hpp"

namespace py = pybind11;
namespace api = kestrum::py_api;

PYBIND11_MODULE(sepa, m) {
  py::options options;
  options.disable_function_signatures();
  api::begin_module(m, "kestrum.sepa", "\nSEPA module of the Python Kestrum package.\n\nThis module defines functions and classes to work with SEPA.\n");
  py::module_::import("kestrum.iban");
}
