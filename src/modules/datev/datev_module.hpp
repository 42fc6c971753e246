// The parts of the module kestrum.datev, one binding file each.
#pragma once
#include <pybind11/pybind11.h>

namespace kestrum::datev_module {
namespace py = pybind11;

void init_kne(py::module_& m);  // DatevKNE

}  // namespace kestrum::datev_module
