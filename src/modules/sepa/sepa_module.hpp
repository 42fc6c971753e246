// The parts of module kestrum.sepa, one binding file each.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>
#include <utility>

#include "modules/common/entry.hpp"
#include "modules/common/private_api.hpp"

namespace kestrum::sepa_module {
namespace py = pybind11;

void init_account(py::module_& m);          // Account
void init_amount(py::module_& m);           // Amount
void init_transaction(py::module_& m);      // SEPATransaction (+ internal SEPATransactionList)
void init_payments(py::module_& m);         // SEPACreditTransfer, SEPADirectDebit
void init_camt(py::module_& m);             // CAMTDocument
void init_mandate(py::module_& m);          // Mandate
void init_mandate_manager(py::module_& m);  // MandateManager
void init_code_tables(py::module_& m);      // RETURN_CODES, ..., MANDATE_TEMPLATES

// Removes a class from the module's namespace once it is bound: internal
// classes reach callers through their instances only.
inline void unpublish(py::module_& m, const char* name) {
  py_api::CallerObject(m.attr("__dict__")).del_item(py::str(name));
}

}  // namespace kestrum::sepa_module
