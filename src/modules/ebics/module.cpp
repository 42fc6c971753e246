// The module kestrum.ebics as Python sees it.
#include "modules/common/module.hpp"

#include <pybind11/pybind11.h>

namespace py = pybind11;
namespace api = kestrum::py_api;

KESTRUM_MODULE(ebics, m) {
  py::options options;
  options.disable_function_signatures();
  api::begin_module(m, "kestrum.ebics",
                    "\nEBICS client module of the Python Kestrum package.\n\nThis module defines functions and classes "
                    "to work with EBICS.\n");
}
