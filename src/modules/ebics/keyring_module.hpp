// The key ring, bank and user of kestrum.ebics as Python sees them
// (keyring.cpp), for module.cpp and for the bindings of the client.
#pragma once
#include <pybind11/pybind11.h>

#include "ebics/keyring/bank.hpp"
#include "ebics/keyring/keyring.hpp"
#include "ebics/keyring/user.hpp"
#include "modules/common/caller_object.hpp"

namespace kestrum::ebics_module {
namespace py = pybind11;

// Defines KeyRingSingleton (the metaclass that hands out the live ring of a
// key file or dictionary), EbicsKeyRing, EbicsBank and EbicsUser on m and
// publishes the three public ones, in this order.
void init_keyring(py::module_& m);

// The core objects behind Python ones (the caller's, read without asking
// them); TypeError for other objects. A bank of a Python subclass keeps its
// Python object (and its _next_order_id) alive as long as the returned
// pointer lives.
ebics::KeyRingPtr keyring_from_python(const py_api::CallerObject& obj);
ebics::BankPtr bank_from_python(const py_api::CallerObject& obj);
ebics::UserPtr user_from_python(const py_api::CallerObject& obj);
// The Python object of a core object (the live one when there is one).
py::object keyring_to_python(const ebics::KeyRingPtr& ring);

// A key set as a dict of type letter -> EbicsKey, and back from the
// caller's dict (AttributeError for a value that is no key, as reading its
// version would give).
py::dict keyset_to_python(const ebics::KeySet& keys);
ebics::KeySet keyset_from_python(const py_api::CallerObject& dict);

}  // namespace kestrum::ebics_module
