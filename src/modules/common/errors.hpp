// Translation of the core's error kinds into Python exceptions.
#pragma once
#include <pybind11/pybind11.h>

namespace kestrum::py_api {
namespace py = pybind11;

// Registers the translator of the core errors (kestrum::ValueError ->
// ValueError, ...). Called by every module's set-up.
void register_error_translation();

// The class of XML syntax errors: both a SyntaxError, as XML parsers report
// malformed input, and a ValueError, as the library's other input errors.
// The package root creates it once, as its attribute `XMLSyntaxError`.
py::object create_xml_syntax_error();

}  // namespace kestrum::py_api
