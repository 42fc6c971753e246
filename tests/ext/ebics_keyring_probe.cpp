// Test-only module with the key ring, bank and user bindings of
// kestrum.ebics (the same code, its own types) and a bank held by C++, so
// that tests see the core call a _next_order_id that Python supplies.
#include <pybind11/pybind11.h>

#include "modules/common/errors.hpp"
#include "modules/ebics/ebics_module.hpp"
#include "modules/ebics/keyring_module.hpp"

namespace py = pybind11;
namespace em = kestrum::ebics_module;

namespace {
kestrum::ebics::BankPtr held;
}

PYBIND11_MODULE(_kestrum_ebics_keyring, m) {
  py::module_::import("kestrum");
  kestrum::py_api::register_error_translation();
  em::register_key_errors();
  m.attr("__all__") = py::list();
  em::init_keys(m);
  em::init_keyring(m);
  m.def("hold_bank", [](py::handle bank) { held = em::bank_from_python(bank); });
  m.def("held_order_id", [](const std::string& partnerid) {
    // as a request built off the GIL asks for it
    return kestrum::py_api::without_gil([&] { return held->next_order_id(partnerid); });
  });
  m.def("release_bank", [] { held.reset(); });
}
