// Test-only module with the internal key types and order-data functions of
// kestrum.ebics (the same bindings), so that tests reach what callers only
// meet through public objects.
#include <pybind11/pybind11.h>

#include "modules/common/errors.hpp"
#include "modules/ebics/ebics_module.hpp"

namespace py = pybind11;

PYBIND11_MODULE(_kestrum_ebics_keys, m) {
  py::module_::import("kestrum");
  kestrum::py_api::register_error_translation();
  kestrum::ebics_module::register_key_errors();
  kestrum::ebics_module::init_keys(m);
  kestrum::ebics_module::init_coding(m);
}
