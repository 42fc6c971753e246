// kestrum.sepa.Amount at the Python boundary, for the other binding files of
// the module (transactions, payment documents, camt reader).
#pragma once
#include <pybind11/pybind11.h>

#include "modules/common/caller_object.hpp"
#include "sepa/model/amount.hpp"

namespace kestrum::sepa_module {
namespace py = pybind11;

// The class object (created by init_amount).
py::handle amount_class();
// An instance of Amount or of a subclass (isinstance, which the caller's
// class may answer in Python).
bool is_amount(const py_api::CallerObject& obj);

// Amount(value, currency) through the Python constructor: the argument
// check, the rounding of Amount.decimal_places and the currency rule. What
// the class returns is held as the caller's (the class is theirs to change).
py_api::CallerObject make_amount(const py_api::CallerObject& value, const py_api::CallerObject& currency = py::none());

// Amount.decimal_places as it is now: the places to which the constructor,
// and so every Amount arithmetic, rounds.
int decimal_places();

// Core form <-> Python object. to_py goes through the constructor with the
// value as Decimal; from_py takes the exact Decimal text and the currency,
// with decimal_places() for the arithmetic done on it.
py::object amount_to_py(const sepa::Amount& amount);
sepa::Amount amount_from_py(const py_api::CallerObject& obj);

}  // namespace kestrum::sepa_module
