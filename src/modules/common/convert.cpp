/*
 * Converts between Python objects and the core's plain types: text to UTF-8, Latin-1, code points
 * or file-system bytes, bytes and bytearray to raw strings, ints and floats to C++ numbers, date
 * and datetime objects both ways, and text to decimal.Decimal. Each handle-taking function reads
 * through the C API and turns a failed call into a thrown Python error with
 * throw_error_already_set. The CallerObject overloads unwrap through CallerAccess and either reuse
 * those functions or read the built-in representation directly after a class check. The datetime C
 * API and the Decimal class are looked up lazily, or ahead of time by prepare_conversions, and
 * both lookups run inside park points.
 */
#include "modules/common/convert.hpp"

#include <datetime.h>

#include <climits>
#include <memory>

#include "core/errors.hpp"
#include "modules/common/caller_access.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {

namespace {
// PyDateTimeAPI is this file's own: each module holds a copy.
void ensure_datetime_api() {
  // PyDateTime_IMPORT fills PyDateTimeAPI, or leaves it null with a Python error set. The import
  // may run Python code, so it runs inside park_point, and the second test turns a failed import
  // into a thrown error.
  if (PyDateTimeAPI == nullptr) {
    park_point([] { PyDateTime_IMPORT; });
    if (PyDateTimeAPI == nullptr) throw_error_already_set();
  }
}

py::object& decimal_class() {
  static py::object* cls = nullptr;  // lives as long as the process
  return made_under_gil(cls, [] { return std::make_unique<py::object>(import_or_park("decimal").attr("Decimal")); });
}
}  // namespace

std::string utf8(py::handle str) {
  Py_ssize_t n;
  // The buffer is cached inside the str, and its length keeps any embedded NUL. It is copied here,
  // so the result outlives str. A non-str or a lone surrogate gives null with an error set.
  const char* s = PyUnicode_AsUTF8AndSize(str.ptr(), &n);
  if (s == nullptr) throw_error_already_set();
  return std::string(s, static_cast<size_t>(n));
}

std::string path_text(py::handle str) {
  std::string path = utf8(str);
  check_path(path);
  return path;
}

py::str text(std::string_view s) {
  // "strict" makes invalid UTF-8 raise UnicodeDecodeError instead of substituting characters. The
  // new reference is stolen, so the py::str owns it.
  PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "strict");
  if (o == nullptr) throw_error_already_set();
  return py::reinterpret_steal<py::str>(o);
}

std::optional<std::string> utf8_or_none(py::handle v) {
  if (v.is_none()) return std::nullopt;
  return utf8(v);
}

std::string raw_bytes(py::handle b) {
  // Exact bytes and bytearray are accepted, along with their subclasses. Other buffer objects such
  // as memoryview take the TypeError below.
  if (PyBytes_Check(b.ptr()))
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
  if (PyByteArray_Check(b.ptr()))
    return std::string(PyByteArray_AS_STRING(b.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(b.ptr())));
  throw py::type_error("a bytes-like object is required");
}

py::bytes to_bytes(std::string_view data) { return py::bytes(data.data(), data.size()); }

std::string latin1(py::handle str) {
  // Python's encoder raises for any character above U+00FF, and that error holds the whole text;
  // the encoded bytes are copied out by raw_bytes.
  PyObject* b = PyUnicode_AsLatin1String(str.ptr());
  if (b == nullptr) throw_error_already_set();
  return raw_bytes(py::reinterpret_steal<py::bytes>(b));
}

namespace {

// Raises UnicodeEncodeError(codec, str[start:end], 0, end - start, reason)
// where [start, end) is the run of characters from `start` on that `bad`
// refuses.
template <class Bad>
[[noreturn]] void secret_encode_error(py::handle str, Py_ssize_t start, const char* codec, const char* reason,
                                      Bad bad) {
  // Code points are read from the str's own storage, so no Python code runs. Example: for "ab€€c"
  // with start 2, end stops at 4 and the error reads ('latin-1', '€€', 0, 2, reason).
  const int kind = PyUnicode_KIND(str.ptr());
  const void* data = PyUnicode_DATA(str.ptr());
  Py_ssize_t end = start + 1;
  while (end < PyUnicode_GET_LENGTH(str.ptr()) && bad(PyUnicode_READ(kind, data, end))) ++end;
  py::object run = py::reinterpret_steal<py::object>(PyUnicode_Substring(str.ptr(), start, end));
  if (!run) throw_error_already_set();
  // "sOnns" passes the codec as str, the run object, start 0 and end as Py_ssize_t, and the reason
  // as str, so positions count within the run.
  PyObject* error =
      PyObject_CallFunction(PyExc_UnicodeEncodeError, "sOnns", codec, run.ptr(), Py_ssize_t{0}, end - start, reason);
  if (error == nullptr) throw_error_already_set();
  // The built instance is raised as it is. The local reference is then dropped, since the error
  // state holds its own.
  PyErr_SetObject(PyExc_UnicodeEncodeError, error);
  Py_DECREF(error);
  throw_error_already_set();
}

void wipe(std::string& s) {
  // Writing through volatile keeps the compiler from dropping the zeroing of a string that is
  // about to be freed.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
}

}  // namespace

std::string latin1_secret(py::handle str) {
  const int kind = PyUnicode_KIND(str.ptr());
  const void* data = PyUnicode_DATA(str.ptr());
  const Py_ssize_t n = PyUnicode_GET_LENGTH(str.ptr());
  // out is sized to n up front and filled in place; each accepted code point is at most 0xFF and
  // fits in one char.
  std::string out(static_cast<size_t>(n), '\0');
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_READ(kind, data, i);
    if (c > 0xFF) {
      // The partial copy of the secret is zeroed before the throw, because out is freed during
      // unwinding.
      wipe(out);
      secret_encode_error(str, i, "latin-1", "ordinal not in range(256)", [](Py_UCS4 u) { return u > 0xFF; });
    }
    out[static_cast<size_t>(i)] = static_cast<char>(c);
  }
  return out;
}

std::string_view utf8_secret(py::handle str) {
  // Only lone surrogates have no UTF-8 form: look for them first, so that
  // Python's encoder never builds an error around the whole text.
  const int kind = PyUnicode_KIND(str.ptr());
  const void* data = PyUnicode_DATA(str.ptr());
  const Py_ssize_t n = PyUnicode_GET_LENGTH(str.ptr());
  auto surrogate = [](Py_UCS4 u) { return u >= 0xD800 && u <= 0xDFFF; };
  // A 1-byte-kind str holds only code points up to 0xFF, so it cannot contain a surrogate and the
  // scan is skipped.
  if (kind != PyUnicode_1BYTE_KIND)
    for (Py_ssize_t i = 0; i < n; ++i)
      if (surrogate(PyUnicode_READ(kind, data, i)))
        secret_encode_error(str, i, "utf-8", "surrogates not allowed", surrogate);
  Py_ssize_t size = 0;
  // The view points into the UTF-8 buffer Python caches with the str, so the view is valid only
  // while the str lives.
  const char* p = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
  if (p == nullptr) throw_error_already_set();
  return {p, static_cast<size_t>(size)};
}

std::string type_name_of(py::handle v) { return CallerObject(v).type_name(); }

bool is_date(py::handle v) {
  ensure_datetime_api();
  return PyDate_Check(v.ptr());
}

bool is_datetime(py::handle v) {
  ensure_datetime_api();
  return PyDateTime_Check(v.ptr());
}

Date to_date(py::handle v) {
  ensure_datetime_api();
  // datetime subclasses date, so PyDate_Check accepts it and only its year, month and day are
  // read.
  if (!PyDate_Check(v.ptr())) throw py::type_error("a date is required");
  return Date{PyDateTime_GET_YEAR(v.ptr()), PyDateTime_GET_MONTH(v.ptr()), PyDateTime_GET_DAY(v.ptr())};
}

DateTime to_datetime(py::handle v) {
  ensure_datetime_api();
  // A plain date becomes a DateTime holding only its date, with the remaining fields as
  // DateTime{Date} leaves them. tzinfo is never read, so an aware datetime's fields are taken as
  // they stand.
  if (!PyDateTime_Check(v.ptr())) return DateTime{to_date(v)};
  return DateTime{to_date(v), PyDateTime_DATE_GET_HOUR(v.ptr()), PyDateTime_DATE_GET_MINUTE(v.ptr()),
                  PyDateTime_DATE_GET_SECOND(v.ptr()), PyDateTime_DATE_GET_MICROSECOND(v.ptr())};
}

py::object from_date(const Date& d) {
  ensure_datetime_api();
  PyObject* o = PyDate_FromDate(d.year, d.month, d.day);
  if (o == nullptr) throw_error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object from_date(const std::optional<Date>& d) { return d ? from_date(*d) : py::none(); }

py::object from_datetime(const DateTime& dt) {
  ensure_datetime_api();
  PyObject* o = PyDateTime_FromDateAndTime(dt.date.year, dt.date.month, dt.date.day, dt.hour, dt.minute, dt.second,
                                           dt.microsecond);
  if (o == nullptr) throw_error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object decimal(std::string_view s) {
  py::str value = text(s);
  // The constructor is called through parked because the pure-Python decimal module runs Python
  // code when it builds the object.
  PyObject* made = parked(PyObject_CallOneArg, decimal_class().ptr(), value.ptr());
  if (made == nullptr) throw_error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

std::string utf8(const CallerObject& str) { return utf8(CallerAccess::handle(str)); }
std::string_view utf8_view(const CallerObject& str) {
  Py_ssize_t n;
  const char* s = PyUnicode_AsUTF8AndSize(CallerAccess::ptr(str), &n);
  if (s == nullptr) throw_error_already_set();
  return {s, static_cast<size_t>(n)};
}

std::string utf8_surrogatepass(const CallerObject& str) {
  PyObject* p = CallerAccess::ptr(str);
  Py_ssize_t size;
  const char* s = PyUnicode_AsUTF8AndSize(p, &size);
  // Most strings take this path. A lone surrogate's error is cleared before the surrogatepass
  // retry, which writes each surrogate as its three-byte form, e.g. U+D800 as ED A0 80.
  if (s != nullptr) return std::string(s, static_cast<size_t>(size));
  PyErr_Clear();
  auto b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(p, "utf-8", "surrogatepass"));
  if (!b) throw_error_already_set();
  return raw_bytes(b);
}

std::u32string utf32(const CallerObject& str) {
  PyObject* p = CallerAccess::ptr(str);
  if (!PyUnicode_Check(p)) throw py::type_error("a str is required, not '" + str.type_name() + "'");
  std::u32string out(static_cast<size_t>(PyUnicode_GET_LENGTH(p)), U'\0');
  // With copy_null 0, exactly the length is written and no terminator is added. An empty str skips
  // the call, since there is nothing to copy.
  if (!out.empty() && PyUnicode_AsUCS4(p, reinterpret_cast<Py_UCS4*>(out.data()), PyUnicode_GET_LENGTH(p), 0) == nullptr)
    throw_error_already_set();
  return out;
}

std::string path_text(const CallerObject& str) { return path_text(CallerAccess::handle(str)); }
std::optional<std::string> utf8_or_none(const CallerObject& v) { return utf8_or_none(CallerAccess::handle(v)); }
std::string raw_bytes(const CallerObject& b) { return raw_bytes(CallerAccess::handle(b)); }
std::string latin1(const CallerObject& str) { return latin1(CallerAccess::handle(str)); }
std::string latin1_secret(const CallerObject& str) { return latin1_secret(CallerAccess::handle(str)); }
std::string_view utf8_secret(const CallerObject& str) { return utf8_secret(CallerAccess::handle(str)); }
std::string type_name_of(const CallerObject& v) { return v.type_name(); }
bool is_date(const CallerObject& v) { return is_date(CallerAccess::handle(v)); }
bool is_datetime(const CallerObject& v) { return is_datetime(CallerAccess::handle(v)); }
Date to_date(const CallerObject& v) { return to_date(CallerAccess::handle(v)); }
DateTime to_datetime(const CallerObject& v) { return to_datetime(CallerAccess::handle(v)); }

std::string_view bytes_view(const CallerObject& v) {
  PyObject* p = CallerAccess::ptr(v);
  if (!PyBytes_Check(p)) throw py::type_error("a bytes object is required, not '" + v.type_name() + "'");
  return {PyBytes_AS_STRING(p), static_cast<size_t>(PyBytes_GET_SIZE(p))};
}

// An int (or the caller's subclass) is read as it is: PyLong_As... would ask
// anything else for __index__, which may be Python code.
long long to_long(const CallerObject& v) {
  PyObject* p = CallerAccess::ptr(v);
  if (!PyLong_Check(p)) throw py::type_error("an integer is required, not '" + v.type_name() + "'");
  // -1 is also a valid value, so PyErr_Occurred separates it from a failure such as OverflowError
  // beyond long long.
  const long long n = PyLong_AsLongLong(p);
  if (n == -1 && PyErr_Occurred()) throw_error_already_set();
  return n;
}

long long to_long_clamped(const CallerObject& v) {
  PyObject* p = CallerAccess::ptr(v);
  if (!PyLong_Check(p)) throw py::type_error("an integer is required, not '" + v.type_name() + "'");
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(p, &overflow);
  if (n == -1 && PyErr_Occurred()) throw_error_already_set();
  // overflow carries the sign of an out-of-range int: 2**70 gives LLONG_MAX and -2**70 gives
  // LLONG_MIN.
  if (overflow != 0) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
  return n;
}

int to_int(const CallerObject& v) {
  const long long n = to_long_clamped(v);
  // Because the value is clamped first, an int beyond long long still lands outside the int range
  // and gets the same OverflowError. For example, 2**40 is 1099511627776, which exceeds INT_MAX.
  if (n < INT_MIN || n > INT_MAX) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
    throw_error_already_set();
  }
  return static_cast<int>(n);
}

// A float is read as it is, an int by Python's own conversion; the caller's
// __float__ is never asked.
double to_double(const CallerObject& v) {
  PyObject* p = CallerAccess::ptr(v);
  double d;
  if (PyFloat_Check(p))
    d = PyFloat_AS_DOUBLE(p);
  else if (PyLong_Check(p))
    d = PyLong_AsDouble(p);
  else
    throw py::type_error("a number is required, not '" + v.type_name() + "'");
  // PyLong_AsDouble raises OverflowError for an int beyond a double's range, such as 10**400.
  // Since -1.0 is also a valid result, PyErr_Occurred decides whether it is an error.
  if (d == -1.0 && PyErr_Occurred()) throw_error_already_set();
  return d;
}

std::string integer_text(const CallerObject& v) {
  PyObject* p = CallerAccess::ptr(v);
  if (!PyLong_Check(p)) throw py::type_error("an integer is required, not '" + v.type_name() + "'");
  // PyNumber_Index copies an int subclass to a plain int without asking it.
  auto plain = py::reinterpret_steal<py::object>(PyNumber_Index(p));
  if (!plain) throw_error_already_set();
  return utf8(py::str(plain));
}

std::string fs_path(const CallerObject& str) {
  // The encoding uses Python's file-system encoding and error handler. check_path then sees the
  // bytes the file system would receive.
  auto encoded = py::reinterpret_steal<py::bytes>(PyUnicode_EncodeFSDefault(CallerAccess::ptr(str)));
  if (!encoded) throw_error_already_set();
  std::string path = raw_bytes(encoded);
  check_path(path);
  return path;
}

// Both lazy lookups are triggered now, so later conversions find them already set.
void prepare_conversions() {
  ensure_datetime_api();
  decimal_class();
}

}  // namespace kestrum::py_api
