#include "modules/common/errors.hpp"

#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "core/errors.hpp"
#include "core/host_thread.hpp"
#include "core/hostname.hpp"
#include "core/log.hpp"
#include "modules/common/caller_access.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

namespace {

// The class of XML syntax errors, which the private module kestrum._xml
// creates once: the modules each hold their own copy of this file, and all of
// them must raise the one class that callers catch and that pickle finds
// under the module its `__module__` names. Looked up when the translation is
// registered, so that raising it never imports.
PyObject* g_xml_syntax_error = nullptr;

// Raises cls(*args) as the current exception. Some classes are Python code
// (urllib's errors, json's): a thread the interpreter ends in there parks,
// also while the error that is being translated is still being handled.
void raise(PyObject* cls, PyObject* args) {
  if (args == nullptr) return;
  PyObject* exc = parked(PyObject_Call, cls, args, static_cast<PyObject*>(nullptr));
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

// A file name as Python's os functions report it (undecodable bytes as
// surrogates). Parked: the file-system encoding may be a codec written in
// Python.
PyObject* filename_of(const std::string& s) {
  return parked(PyUnicode_DecodeFSDefaultAndSize, s.data(), static_cast<Py_ssize_t>(s.size()));
}

// Sets cls(message) as the current exception.
void set(PyObject* cls, std::string_view message) {
  PyObject* text = message_text(message);
  if (text == nullptr) return;
  PyErr_SetObject(cls, text);
  Py_DECREF(text);
}

// OSError(errno, strerror[, filename]) for an error code of the C++ library.
void raise_os_error(const std::error_code& ec, const std::string& filename) {
  if (ec.category() != std::generic_category() && ec.category() != std::system_category()) {
    set(PyExc_OSError, ec.message());
    return;
  }
  const int err = ec.value();
  if (filename.empty())
    raise(PyExc_OSError, Py_BuildValue("(iN)", err, message_text(std::strerror(err))));
  else
    raise(PyExc_OSError, Py_BuildValue("(iNN)", err, message_text(std::strerror(err)), filename_of(filename)));
}

PyObject* attr_of(const char* module, const char* name) {
  return import_or_park(module).attr(name).ptr();  // held by the module
}

// The `reason` of a URLError: the underlying error as the socket and TLS
// layers raise it, or the text.
CallerObject url_error_reason(const kestrum::URLError& e) {
  py::str text = error_message(e);
  switch (e.cause()) {
    case kestrum::URLError::kUnresolved:
      return call_or_park(import_or_park("socket").attr("gaierror"), py::make_tuple(e.err(), text));
    case kestrum::URLError::kTimeout: return call_or_park(PyExc_TimeoutError, py::make_tuple(text));
    // Python's numbers of the TLS layer: 1 a failure inside the protocol,
    // 8 an end of file where it wants more.
    case kestrum::URLError::kTls: return call_or_park(import_or_park("ssl").attr("SSLError"), py::make_tuple(1, text));
    case kestrum::URLError::kTlsEof:
      return call_or_park(import_or_park("ssl").attr("SSLEOFError"), py::make_tuple(8, text));
    case kestrum::URLError::kRemoteDisconnected:
      return call_or_park(import_or_park("http.client").attr("RemoteDisconnected"), py::make_tuple(text));
    case kestrum::URLError::kRefused:
    case kestrum::URLError::kOther:
      if (e.err()) return call_or_park(PyExc_OSError, py::make_tuple(e.err(), text));
      return call_or_park(PyExc_OSError, py::make_tuple(text));
    case kestrum::URLError::kText: break;
  }
  return text;
}

// How the core lets go of a caller's error: at once where this thread may
// use Python, else later, by the next thread that holds the GIL in a
// callback or an entry point.
const kestrum::CallerError::Runtime kPython{
    []() noexcept {
      return kestrum::host_thread::released_state() == nullptr && PyGILState_Check() != 0 &&
             !private_api::finalizing();
    },
    // Inside the core's park point: a finalizer is Python code.
    [](void* object) { collector::for_python([object] { Py_DECREF(static_cast<PyObject*>(object)); }); },
};

void translate(std::exception_ptr p) {
  kestrum::release_dropped();
  try {
    std::rethrow_exception(p);
  } catch (const kestrum::CallerError& e) {
    restore(e);
  } catch (const kestrum::OSError& e) {
    // Without an errno the error is the library's own: OSError("message").
    if (e.err() == 0 && e.filename().empty()) {
      set(PyExc_OSError, e.message());
      return;
    }
    if (e.filename().empty())
      raise(PyExc_OSError, Py_BuildValue("(iN)", e.err(), message_text(e.message())));
    else
      raise(PyExc_OSError, Py_BuildValue("(iNN)", e.err(), message_text(e.message()), filename_of(e.filename())));
  } catch (const kestrum::XMLSyntaxError& e) {
    set(g_xml_syntax_error, e.message());
  } catch (const kestrum::UnicodeEncodeError& e) {
    raise(PyExc_UnicodeEncodeError,
          Py_BuildValue("(sNnnN)", e.encoding().c_str(), text_of(e.text()), static_cast<Py_ssize_t>(e.start()),
                        static_cast<Py_ssize_t>(e.end()), message_text(e.reason())));
  } catch (const kestrum::UnicodeDecodeError& e) {
    raise(PyExc_UnicodeDecodeError,
          Py_BuildValue("(sNnnN)", e.encoding().c_str(), bytes_of(e.bytes()), static_cast<Py_ssize_t>(e.start()),
                        static_cast<Py_ssize_t>(e.end()), message_text(e.reason())));
  } catch (const kestrum::BinasciiError& e) {
    set(attr_of("binascii", "Error"), e.message());
  } catch (const kestrum::JSONDecodeError& e) {
    if (e.by_position()) {
      raise(attr_of("json", "JSONDecodeError"),
            Py_BuildValue("(NNn)", message_text(e.msg()), text_of(e.doc()), static_cast<Py_ssize_t>(e.pos())));
    } else {
      // Named by its keys: its message alone, where json's error would show
      // a line and column of a text the caller never saw.
      CallerObject cls = py::handle(attr_of("json", "JSONDecodeError"));
      py::str msg = error_message(e);
      CallerObject error = cls.call(msg, py::str(e.doc()), e.pos());
      error.set_attr("args", py::make_tuple(msg));
      set_error_object(cls, error);
    }
  } catch (const kestrum::HTTPError& e) {
    // As urlopen raises it: headers as a message object, the body readable.
    CallerObject bytes_io = import_or_park("io").attr("BytesIO");
    CallerObject headers = call_or_park(import_or_park("http.client").attr("parse_headers"),
                                        py::make_tuple(bytes_io.call(py::bytes(e.headers())).pass_on()));
    CallerObject body = bytes_io.call(py::bytes(e.body()));
    raise(attr_of("urllib.error", "HTTPError"), Py_BuildValue("(NlNNN)", text_of(e.url()), e.code(),
                                                              message_text(e.msg()), headers.pass_on().release().ptr(),
                                                              body.pass_on().release().ptr()));
  } catch (const kestrum::URLError& e) {
    raise(attr_of("urllib.error", "URLError"), Py_BuildValue("(N)", url_error_reason(e).pass_on().release().ptr()));
  } catch (const kestrum::TimeoutError& e) {
    set(PyExc_TimeoutError, e.message());
  } catch (const kestrum::CertificateError& e) {
    // The TLS layer's certificate error (a ValueError as well). Where it is
    // the TLS layer's OSError kind, with its number for a failed
    // verification, so that its text is the message alone.
    PyObject* cls = attr_of("ssl", "CertificateError");
    if (PyType_Check(cls) && PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                                              reinterpret_cast<PyTypeObject*>(PyExc_OSError)))
      raise(cls, Py_BuildValue("(iN)", 1, message_text(e.message())));
    else
      set(cls, e.message());
  } catch (const kestrum::LookupError& e) {
    set(PyExc_LookupError, e.message());
  } catch (const kestrum::ValueError& e) { set(PyExc_ValueError, e.message()); } catch (const kestrum::TypeError& e) {
    set(PyExc_TypeError, e.message());
  } catch (const kestrum::RuntimeError& e) {
    set(PyExc_RuntimeError, e.message());
  } catch (const kestrum::KeyError& e) {
    // KeyError's one argument is the key, never a tuple of it.
    PyObject* key = message_text(e.message());
    if (key == nullptr) return;
    PyErr_SetObject(PyExc_KeyError, key);
    Py_DECREF(key);
  } catch (const kestrum::NotImplementedError& e) {
    set(PyExc_NotImplementedError, e.message());
  } catch (const kestrum::AttributeError& e) {
    set(PyExc_AttributeError, e.message());
  } catch (const kestrum::IndexError& e) {
    set(PyExc_IndexError, e.message());
  } catch (const kestrum::ZeroDivisionError& e) {
    set(PyExc_ZeroDivisionError, e.message());
  } catch (const kestrum::UnicodeError& e) { set(PyExc_UnicodeError, e.message()); } catch (const kestrum::Error&) {
    throw;  // a module's own kind: its translator raises it
  } catch (const py::error_already_set&) {
    throw;  // a Python exception on its way: the binding library restores it
  } catch (const py::builtin_exception&) {
    throw;  // raised by a binding as the Python exception it names
  } catch (const std::bad_alloc&) { PyErr_NoMemory(); } catch (const std::filesystem::filesystem_error& e) {
    // What escapes from the C++ library is never shown in its own words:
    // callers get what Python's os functions raise.
    kestrum::log::debug("kestrum", "C++ file-system error: %s", {std::string(e.what())});
    raise_os_error(e.code(), e.path1().native());
  } catch (const std::system_error& e) {
    kestrum::log::debug("kestrum", "C++ system error: %s", {std::string(e.what())});
    raise_os_error(e.code(), "");
  } catch (const std::exception& e) {
    kestrum::log::debug("kestrum", "C++ exception: %s", {std::string(e.what())});
    set(PyExc_RuntimeError, "internal error");
  }
}

}  // namespace

kestrum::CallerError caller_error(const py::error_already_set& e) {
  PyObject* value = e.value().ptr();
  // The value carries its traceback, so that raising it again shows where
  // the caller's code failed.
  if (e.trace() && PyException_SetTraceback(value, e.trace().ptr()) != 0) PyErr_Clear();
  Py_INCREF(value);
  return kestrum::CallerError(e.what(), value, kPython);
}

void restore(const kestrum::CallerError& e) {
  PyObject* value = static_cast<PyObject*>(e.original());
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  Py_INCREF(value);
  PyErr_Restore(type, value, PyException_GetTraceback(value));
}

PyObject* message_text(std::string_view message) {
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
}

py::str error_message(const kestrum::Error& e) {
  PyObject* text = message_text(e.message());
  if (text == nullptr) throw_error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

void set_error(PyObject* cls, const kestrum::Error& e) { set(cls, e.message()); }

CallerObject exception_object(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const std::exception&) {
    private_api::translate_current_exception();
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown exception");
  }
  if (!PyErr_Occurred()) return py::none();
#if PY_VERSION_HEX >= 0x030C0000
  return py::reinterpret_steal<py::object>(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  // Making the exception object of a class and its arguments may run the
  // class's Python code.
  park_point([&] { PyErr_NormalizeException(&type, &value, &trace); });
  CallerObject held_type = py::reinterpret_steal<py::object>(type);
  CallerObject held_trace = py::reinterpret_steal<py::object>(trace);
  CallerObject exception = py::reinterpret_steal<py::object>(value);
  if (!exception) return py::none();
  if (trace != nullptr) PyException_SetTraceback(value, trace);
  return exception;
#endif
}

bool error_matches(const py::error_already_set& e, const CallerObject& cls) {
  return PyErr_GivenExceptionMatches(e.type().ptr(), CallerAccess::ptr(cls)) != 0;
}

void set_error_object(const CallerObject& cls, const CallerObject& error) {
  PyErr_SetObject(CallerAccess::ptr(cls), CallerAccess::ptr(error));
}

py::object exception_class(const char* qualified_name, std::string_view params, const char* doc, PyObject* base,
                           PyObject* dict) {
  std::string_view name(qualified_name);
  name.remove_prefix(name.rfind('.') + 1);
  // The class keeps this text as its internal documentation, from which
  // Python reads `__text_signature__`; `__doc__` is set to the documentation
  // text alone below, as a class defined in Python has it.
  std::string internal = std::string(name) + "(" + std::string(params) + ")\n--\n\n" + doc;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified_name, internal.c_str(), base, dict);
  if (cls == nullptr) throw_error_already_set();
  auto result = py::reinterpret_steal<py::object>(cls);
  result.attr("__doc__") = py::str(doc);
  return result;
}

py::object create_xml_syntax_error() {
  return exception_class("kestrum._xml.XMLSyntaxError", "*args", "A document that is not well-formed XML.",
                         py::make_tuple(py::handle(PyExc_SyntaxError), py::handle(PyExc_ValueError)).ptr());
}

void register_error_translation() {
  if (g_xml_syntax_error == nullptr)
    g_xml_syntax_error = py::object(import_or_park("kestrum._xml").attr("XMLSyntaxError")).release().ptr();
  py::register_local_exception_translator(translate);
}

}  // namespace kestrum::py_api
