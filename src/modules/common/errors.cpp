#include "modules/common/errors.hpp"

#include "core/errors.hpp"
#include "core/hostname.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

namespace {

// The Python class of XML syntax errors: both a SyntaxError, as XML parsers
// report malformed input, and a ValueError, as the library's other input
// errors. Created once; not a public name of the package.
PyObject* xml_syntax_error() {
  static PyObject* cls = [] {
    PyObject* bases = PyTuple_Pack(2, PyExc_SyntaxError, PyExc_ValueError);
    PyObject* c = bases ? PyErr_NewException("kestrum.XMLSyntaxError", bases, nullptr) : nullptr;
    Py_XDECREF(bases);
    if (c == nullptr) throw py::error_already_set();
    return c;
  }();
  return cls;
}

// urllib.error.HTTPError with the answer's status, headers and body (a file
// object callers may read), as the URL library raises it.
void raise_http_error(const kestrum::HTTPError& e) {
  py::object message = py::module_::import("http.client").attr("HTTPMessage")();
  for (const auto& [name, value] : e.headers()) message.attr("__setitem__")(name, value);
  py::object body = py::module_::import("io").attr("BytesIO")(py::bytes(e.body()));
  py::object exc = py::module_::import("urllib.error").attr("HTTPError")(e.url(), e.code(), e.reason(), message, body);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

// urllib.error.URLError whose `reason` is the underlying error, of the kind
// the socket and TLS layers raise for it.
void raise_url_error(const kestrum::URLError& e) {
  py::object reason;
  switch (e.cause()) {
    case kestrum::URLError::kUnresolved:
      reason = py::module_::import("socket").attr("gaierror")(e.err(), e.what());
      break;
    case kestrum::URLError::kTimeout: reason = py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(e.what()); break;
    case kestrum::URLError::kTls: reason = py::module_::import("ssl").attr("SSLError")(e.what()); break;
    case kestrum::URLError::kScheme: reason = py::str(e.what()); break;
    default:
      reason = e.err() ? py::reinterpret_borrow<py::object>(PyExc_OSError)(e.err(), e.what())
                       : py::reinterpret_borrow<py::object>(PyExc_OSError)(e.what());
  }
  py::object exc = py::module_::import("urllib.error").attr("URLError")(reason);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
}

void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const kestrum::OSError& e) {
    // Without an errno the error is the library's own: OSError("message").
    if (e.err() == 0 && e.filename().empty()) {
      PyErr_SetString(PyExc_OSError, e.what());
      return;
    }
    PyObject* args;
    if (e.filename().empty())
      args = Py_BuildValue("(is)", e.err(), e.what());
    else
      args = Py_BuildValue("(iss)", e.err(), e.what(), e.filename().c_str());
    if (args == nullptr) return;
    PyObject* exc = PyObject_Call(PyExc_OSError, args, nullptr);
    Py_DECREF(args);
    if (exc == nullptr) return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
  } catch (const kestrum::HTTPError& e) { raise_http_error(e); } catch (const kestrum::URLError& e) {
    raise_url_error(e);
  } catch (const kestrum::TimeoutError& e) {
    PyErr_SetString(PyExc_TimeoutError, e.what());
  } catch (const kestrum::CertificateError& e) {
    // The TLS layer's certificate error (a ValueError as well).
    PyErr_SetString(py::module_::import("ssl").attr("CertificateError").ptr(), e.what());
  } catch (const kestrum::XMLSyntaxError& e) {
    PyErr_SetString(xml_syntax_error(), e.what());
  } catch (const kestrum::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const kestrum::TypeError& e) {
    PyErr_SetString(PyExc_TypeError, e.what());
  } catch (const kestrum::RuntimeError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const kestrum::KeyError& e) {
    PyErr_SetObject(PyExc_KeyError, py::str(e.what()).ptr());
  } catch (const kestrum::NotImplementedError& e) {
    PyErr_SetString(PyExc_NotImplementedError, e.what());
  } catch (const kestrum::AttributeError& e) {
    PyErr_SetString(PyExc_AttributeError, e.what());
  } catch (const kestrum::IndexError& e) {
    PyErr_SetString(PyExc_IndexError, e.what());
  } catch (const kestrum::ZeroDivisionError& e) {
    PyErr_SetString(PyExc_ZeroDivisionError, e.what());
  } catch (const kestrum::UnicodeError& e) { PyErr_SetString(PyExc_UnicodeError, e.what()); }
}

}  // namespace

void register_error_translation() { py::register_local_exception_translator(translate); }

}  // namespace kestrum::py_api
