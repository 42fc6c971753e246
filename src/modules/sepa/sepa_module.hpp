// The parts of module kestrum.sepa, one binding file each.
#pragma once
#include <pybind11/pybind11.h>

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

}  // namespace kestrum::sepa_module
