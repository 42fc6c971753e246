// Conversions between Python objects and the core's plain types, made once
// at the boundary.
#pragma once
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/datetime.hpp"
#include "modules/common/caller_object.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

// str -> UTF-8 (surrogates refused by Python's encoder).
std::string utf8(py::handle str);
// A path argument (str) -> UTF-8; ValueError "embedded null byte" for a
// path holding NUL, as Python's file functions refuse it.
std::string path_text(py::handle str);
// UTF-8 -> str
py::str text(std::string_view utf8);
// An optional text (std::optional<std::string>, a record's Text) -> str, or
// None when it has none.
template <class OptionalText>
py::object text_or_none(const OptionalText& v) {
  return v ? py::object(text(*v)) : py::none();
}
// str -> UTF-8, None -> none.
std::optional<std::string> utf8_or_none(py::handle v);
// bytes or bytearray -> raw bytes
std::string raw_bytes(py::handle b);
py::bytes to_bytes(std::string_view data);
// str -> Latin-1 bytes, one byte per character; Python's encoding error
// for characters above U+00FF.
std::string latin1(py::handle str);

// A secret text (a passphrase, private key material) -> Latin-1 bytes, or
// -> its UTF-8 form held inside the str (valid while the str lives). A
// character the codec cannot take raises UnicodeEncodeError whose object is
// only the run of offending characters (positions counted in that run), so
// that neither the error, its repr nor anything chained to it shows the
// secret.
std::string latin1_secret(py::handle str);
std::string_view utf8_secret(py::handle str);

// The name of v's class, as Python's own messages quote it.
std::string type_name_of(py::handle v);

bool is_date(py::handle v);      // datetime.date (datetime.datetime included)
bool is_datetime(py::handle v);  // datetime.datetime
Date to_date(py::handle v);      // date or datetime (time dropped)
DateTime to_datetime(py::handle v);
py::object from_date(const Date& d);
py::object from_datetime(const DateTime& dt);
py::object from_date(const std::optional<Date>& d);  // None when empty

// decimal.Decimal from its text form (e.g. "12.50"); the class is asked
// where a thread the interpreter ends parks (Python's pure decimal module
// may stand in for its C one).
py::object decimal(std::string_view text);

// The same reads of the caller's objects, once the argument check has made
// sure of their class: none of them runs Python code (the text of the
// caller's str subclass, the bytes of its bytes subclass, the fields of its
// date subclass are read as Python's own). A value of another class gets
// the TypeError of Python's C API.
std::string utf8(const CallerObject& str);
// A str's UTF-8 read in place: valid while str is held (Python keeps it
// with the str). UnicodeEncodeError for lone surrogates.
std::string_view utf8_view(const CallerObject& str);
// The same, lone surrogates kept as the bytes they would be (surrogatepass).
std::string utf8_surrogatepass(const CallerObject& str);
// str -> its code points.
std::u32string utf32(const CallerObject& str);
std::string path_text(const CallerObject& str);
std::optional<std::string> utf8_or_none(const CallerObject& v);
std::string raw_bytes(const CallerObject& b);
// bytes (or the caller's subclass) read in place: valid while v is held.
std::string_view bytes_view(const CallerObject& v);
std::string latin1(const CallerObject& str);
std::string latin1_secret(const CallerObject& str);
std::string_view utf8_secret(const CallerObject& str);
std::string type_name_of(const CallerObject& v);
bool is_date(const CallerObject& v);
bool is_datetime(const CallerObject& v);
Date to_date(const CallerObject& v);
DateTime to_datetime(const CallerObject& v);
// An int's value (bool included); OverflowError beyond the C++ range.
long long to_long(const CallerObject& v);
// An int's value, or its sign's end of the C++ range beyond it.
long long to_long_clamped(const CallerObject& v);
// An int's value as a C int; OverflowError beyond it, as Python's own
// conversion says.
int to_int(const CallerObject& v);
// A float's value, or an int's as Python converts it.
double to_double(const CallerObject& v);
// An int's decimal text (a bool's is its value, "1" or "0").
std::string integer_text(const CallerObject& v);
// A path (str) as the file system takes it, in Python's file-system
// encoding; ValueError "embedded null byte" as Python's file functions.
std::string fs_path(const CallerObject& str);

// Imports what the conversions use (the datetime API, decimal), once per
// module: called by the module's set-up, so that no call imports.
void prepare_conversions();

}  // namespace kestrum::py_api
