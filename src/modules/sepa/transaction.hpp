// Turning core transaction records into the Python objects of kestrum.sepa.
// The payment-file and camt bindings use these; the Python object shares the
// core record (no copy), and a record reaches Python only through here.
#pragma once
#include <pybind11/pybind11.h>

#include "sepa/model/transaction.hpp"
#include "sepa/model/transaction_list.hpp"

namespace kestrum::sepa_module {
namespace py = pybind11;

// A SEPATransaction instance for the record (checked: it carries an amount).
py::object to_python(sepa::TransactionPtr record);
// A SEPATransactionList instance (internal class) for the list.
py::object to_python(sepa::TransactionListPtr list);

}  // namespace kestrum::sepa_module
