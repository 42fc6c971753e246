// kestrum.sepa.Account at the Python boundary, for the other binding files
// of the module. Accounts are shared_ptr-held, so the same core account is
// always the same Python object while Python holds it.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "sepa/model/account.hpp"

namespace kestrum::sepa_module {
namespace py = pybind11;

// The Python object of a core Mandate; set by init_mandate (the Mandate
// binding), read by Account.mandate and Account.set_mandate.
using MandateToPy = py::object (*)(const std::shared_ptr<sepa::Mandate>& mandate);
extern MandateToPy mandate_to_py;

}  // namespace kestrum::sepa_module
