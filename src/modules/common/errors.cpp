#include "modules/common/errors.hpp"

#include "core/errors.hpp"
#include "core/hostname.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

namespace {

// The class of XML syntax errors, which the package root creates once: the
// modules each hold their own copy of this file, and all of them must raise
// the one class that callers catch and that `kestrum.XMLSyntaxError` names.
PyObject* xml_syntax_error() {
  static PyObject* cls = py::object(py::module_::import("kestrum").attr("XMLSyntaxError")).release().ptr();
  return cls;
}

// Raises cls(*args) as the current exception.
void raise(PyObject* cls, PyObject* args) {
  if (args == nullptr) return;
  PyObject* exc = PyObject_Call(cls, args, nullptr);
  Py_DECREF(args);
  if (exc == nullptr) return;
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
  Py_DECREF(exc);
}

// New references for Py_BuildValue's "N" (which also passes a null on).
PyObject* text_of(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogateescape");
}
PyObject* bytes_of(const std::string& s) {
  return PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* attr_of(const char* module, const char* name) {
  return py::module_::import(module).attr(name).ptr();  // held by the module
}

// The `reason` of a URLError: the underlying error as the socket and TLS
// layers raise it, or the text.
py::object url_error_reason(const kestrum::URLError& e) {
  py::str text(e.what());
  switch (e.cause()) {
    case kestrum::URLError::kUnresolved: return py::module_::import("socket").attr("gaierror")(e.err(), text);
    case kestrum::URLError::kTimeout: return py::reinterpret_borrow<py::object>(PyExc_TimeoutError)(text);
    case kestrum::URLError::kTls: return py::module_::import("ssl").attr("SSLError")(text);
    case kestrum::URLError::kRefused:
    case kestrum::URLError::kOther:
      if (e.err()) return py::reinterpret_borrow<py::object>(PyExc_OSError)(e.err(), text);
      return py::reinterpret_borrow<py::object>(PyExc_OSError)(text);
    case kestrum::URLError::kText: break;
  }
  return std::move(text);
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
    if (e.filename().empty())
      raise(PyExc_OSError, Py_BuildValue("(is)", e.err(), e.what()));
    else
      raise(PyExc_OSError, Py_BuildValue("(iss)", e.err(), e.what(), e.filename().c_str()));
  } catch (const kestrum::XMLSyntaxError& e) {
    PyErr_SetString(xml_syntax_error(), e.what());
  } catch (const kestrum::UnicodeEncodeError& e) {
    raise(PyExc_UnicodeEncodeError,
          Py_BuildValue("(sNnns)", e.encoding().c_str(), text_of(e.text()), static_cast<Py_ssize_t>(e.start()),
                        static_cast<Py_ssize_t>(e.end()), e.reason().c_str()));
  } catch (const kestrum::UnicodeDecodeError& e) {
    raise(PyExc_UnicodeDecodeError,
          Py_BuildValue("(sNnns)", e.encoding().c_str(), bytes_of(e.bytes()), static_cast<Py_ssize_t>(e.start()),
                        static_cast<Py_ssize_t>(e.end()), e.reason().c_str()));
  } catch (const kestrum::BinasciiError& e) {
    PyErr_SetString(attr_of("binascii", "Error"), e.what());
  } catch (const kestrum::JSONDecodeError& e) {
    raise(attr_of("json", "JSONDecodeError"),
          Py_BuildValue("(sNn)", e.msg().c_str(), text_of(e.doc()), static_cast<Py_ssize_t>(e.pos())));
  } catch (const kestrum::HTTPError& e) {
    // As urlopen raises it: headers as a message object, the body readable.
    py::object headers = py::module_::import("http.client")
                             .attr("parse_headers")(py::module_::import("io").attr("BytesIO")(py::bytes(e.headers())));
    py::object body = py::module_::import("io").attr("BytesIO")(py::bytes(e.body()));
    raise(attr_of("urllib.error", "HTTPError"),
          Py_BuildValue("(NlsOO)", text_of(e.url()), e.code(), e.msg().c_str(), headers.ptr(), body.ptr()));
  } catch (const kestrum::URLError& e) {
    raise(attr_of("urllib.error", "URLError"), Py_BuildValue("(O)", url_error_reason(e).ptr()));
  } catch (const kestrum::TimeoutError& e) {
    PyErr_SetString(PyExc_TimeoutError, e.what());
  } catch (const kestrum::CertificateError& e) {
    // The TLS layer's certificate error (a ValueError as well).
    PyErr_SetString(attr_of("ssl", "CertificateError"), e.what());
  } catch (const kestrum::LookupError& e) {
    PyErr_SetString(PyExc_LookupError, e.what());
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

py::object create_xml_syntax_error() {
  PyObject* bases = PyTuple_Pack(2, PyExc_SyntaxError, PyExc_ValueError);
  PyObject* cls = bases ? PyErr_NewExceptionWithDoc("kestrum.XMLSyntaxError", "A document that is not well-formed XML.",
                                                    bases, nullptr)
                        : nullptr;
  Py_XDECREF(bases);
  if (cls == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(cls);
}

void register_error_translation() { py::register_local_exception_translator(translate); }

}  // namespace kestrum::py_api
