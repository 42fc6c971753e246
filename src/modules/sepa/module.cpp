// The module kestrum.sepa as Python sees it. Its members are defined in this
// order, which is also the order of `__all__`.
#include "modules/common/module.hpp"

#include <pybind11/pybind11.h>

#include "modules/common/instance.hpp"
#include "modules/common/threads.hpp"
#include "modules/sepa/sepa_module.hpp"

namespace py = pybind11;
namespace api = kestrum::py_api;

KESTRUM_MODULE(sepa, m) {
  api::begin_module(m, "kestrum.sepa",
                    "\nSEPA module of the Python Kestrum package.\n\n"
                    "This module defines functions and classes to work with SEPA.\n");
  api::import_or_park("kestrum.iban");
  kestrum::sepa_module::init_account(m);
  kestrum::sepa_module::init_amount(m);
  kestrum::sepa_module::init_transaction(m);
  kestrum::sepa_module::init_payments(m);
  kestrum::sepa_module::init_camt(m);
  kestrum::sepa_module::init_mandate(m);
  kestrum::sepa_module::init_mandate_manager(m);
  kestrum::sepa_module::init_code_tables(m);
  api::guard_unbuilt_instances("kestrum.sepa");
}
