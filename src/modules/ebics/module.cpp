// The module kestrum.ebics as Python sees it.
#include "modules/common/module.hpp"

#include <pybind11/pybind11.h>

#include "modules/ebics/errors.hpp"

namespace py = pybind11;
namespace api = kestrum::py_api;

PYBIND11_MODULE(ebics, m) {
  py::options options;
  options.disable_function_signatures();
  api::begin_module(m, "kestrum.ebics",
                    "\nEBICS client module of the Python Kestrum package.\n\nThis module defines functions and classes "
                    "to work with EBICS.\n");
  // The error classes are the last names the module defines and publishes.
  kestrum::py_api::ebics::init_errors(m);
}
