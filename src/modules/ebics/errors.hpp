// The exceptions of kestrum.ebics as Python sees them: the three public
// error classes with their return-code constants and reverse tables, and
// the translation of the core's EBICS errors into them.
#pragma once
#include <pybind11/pybind11.h>

namespace kestrum::py_api::ebics {
namespace py = pybind11;

// Defines EbicsVerificationError, EbicsTechnicalError and
// EbicsFunctionalError in this order, publishes each, builds the two
// `_error_codes` tables, and installs the translation of the core's errors.
void init_errors(py::module_& m);

// For an extension module other than kestrum.ebics (tests): translate the
// core's errors into the classes that the loaded kestrum.ebics published.
void adopt_errors(py::module_ ebics);

}  // namespace kestrum::py_api::ebics
