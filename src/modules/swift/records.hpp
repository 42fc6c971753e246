// The statement records of the core as the Python objects callers receive:
// dictionaries in the records' key order, Decimal amounts, dates.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

#include "swift/records.hpp"

namespace kestrum::swift_module {

pybind11::list to_python(const std::vector<kestrum::swift::Statement>& statements);

}  // namespace kestrum::swift_module
