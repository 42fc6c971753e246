// Translation of the core's error kinds into Python exceptions.
#pragma once
#include <pybind11/pybind11.h>

#include <string_view>

#include "core/errors.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

// Registers the translator of the core errors (kestrum::ValueError ->
// ValueError, ...). Called by every module's set-up.
void register_error_translation();

// A message as Python text (a new reference, null with an error set): all of
// it, NULs included, and bytes that are no UTF-8 (a parser quoting the
// document it read) as backslash escapes, so that building the message
// never raises an error of its own.
PyObject* message_text(std::string_view message);
// The same for the message of a core error.
py::str error_message(const kestrum::Error& e);
// Sets cls(message of e) as the current Python exception.
void set_error(PyObject* cls, const kestrum::Error& e);

// The class of XML syntax errors: both a SyntaxError, as XML parsers report
// malformed input, and a ValueError, as the library's other input errors.
// The package root creates it once, as its attribute `XMLSyntaxError`.
py::object create_xml_syntax_error();

}  // namespace kestrum::py_api
