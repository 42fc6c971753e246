// Translation of the core's error kinds into Python exceptions.
#pragma once
#include <pybind11/pybind11.h>

namespace kestrum::py_api {

// Registers the translator of the core errors (kestrum::ValueError ->
// ValueError, ...). Called by every module's set-up.
void register_error_translation();

}  // namespace kestrum::py_api
