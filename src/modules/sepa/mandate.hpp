// Handing out the accounts of a Mandate at the Python boundary.
#pragma once
#include <pybind11/pybind11.h>

#include <memory>

#include "sepa/model/account.hpp"

namespace kestrum::sepa_module {
namespace py = pybind11;

// The Python object of an account (None for nullptr). A debtor account read
// from a stored mandate keeps that Mandate alive while Python holds it, so
// `account.mandate` still answers when the caller kept only the account.
// (The Python wrapper shares the Account's own ownership, not the Mandate's,
// hence the explicit tie.) Use it wherever such an account reaches Python.
py::object account_object(const std::shared_ptr<sepa::Account>& account);

}  // namespace kestrum::sepa_module
