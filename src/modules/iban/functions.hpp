// The public functions of kestrum.iban.
#pragma once
#include <pybind11/pybind11.h>

#include "modules/iban/kontocheck.hpp"

namespace kestrum::py_api {

// Defines and publishes check_iban, create_iban, check_bic, get_bic,
// parse_iban and get_bankname, in this order. library: the loaded
// bank-data package or nullptr.
void define_functions(py::module_& m, Kontocheck* library);

}  // namespace kestrum::py_api
