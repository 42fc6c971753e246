// Translation of the core's error kinds into Python exceptions.
#pragma once
#include <pybind11/pybind11.h>

#include <string_view>

#include "core/caller_error.hpp"
#include "core/errors.hpp"
#include "modules/common/caller_object.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

// Registers the translator of the core errors (kestrum::ValueError ->
// ValueError, ...). Called by every module's set-up; imports kestrum._xml.
void register_error_translation();

// The caller's error that a callback of the core raised (a log handler, a
// hook), as the core carries it: it holds the exception, traceback and all,
// so that the entry point raises it unchanged. Made with the GIL, before
// the error leaves the callback.
kestrum::CallerError caller_error(const py::error_already_set& e);
// Raises the caller's error again as the current Python exception.
void restore(const kestrum::CallerError& e);

// A message as Python text (a new reference, null with an error set): all of
// it, NULs included, and bytes that are no UTF-8 (a parser quoting the
// document it read) as backslash escapes, so that building the message
// never raises an error of its own.
PyObject* message_text(std::string_view message);
// The same for the message of a core error.
py::str error_message(const kestrum::Error& e);
// Sets cls(message of e) as the current Python exception.
void set_error(PyObject* cls, const kestrum::Error& e);
// The Python exception a C++ one becomes, translated as an entry
// translates a call's error, with its traceback (None when it sets none).
CallerObject exception_object(std::exception_ptr error);
// True when e is of the exception class `cls` (or a subclass of it): asked
// of the classes' own bases, never of a __subclasscheck__ of the caller's.
bool error_matches(const py::error_already_set& e, const CallerObject& cls);
// Sets `error`, an exception object made by the caller's class `cls` (or
// one of Python's), as the current Python exception.
void set_error_object(const CallerObject& cls, const CallerObject& error);

// A new exception class, qualified_name being "kestrum.<module>.<name>",
// with the documentation text doc, whose call Python's introspection shows
// with the parameter list params ("code, message=None"). base: a class or a
// tuple of classes, null for Exception; dict: the class body or null.
py::object exception_class(const char* qualified_name, std::string_view params, const char* doc,
                           PyObject* base = nullptr, PyObject* dict = nullptr);

// The class of XML syntax errors: both a SyntaxError, as XML parsers report
// malformed input, and a ValueError, as the library's other input errors.
// The private module kestrum._xml creates it once; every module raises it.
py::object create_xml_syntax_error();

}  // namespace kestrum::py_api
