// The module kestrum.iban as Python sees it.
#include <pybind11/pybind11.h>

#include "modules/common/module.hpp"

namespace py = pybind11;
namespace api = kestrum::py_api;

PYBIND11_MODULE(iban, m) {
  py::options options;
  options.disable_function_signatures();
  api::begin_module(m, "kestrum.iban", "\nIBAN module of the Python Kestrum package.\n\nThis module defines functions to check and create IBANs.\n");
}
