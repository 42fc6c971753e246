// The set-up stage of kestrum.ebics before its load step: the outside
// package certifi, the package version, the names taken from kestrum.sepa and
// kestrum.swift, and the choice of the crypto backend.
#include "ebics/setup/setup.hpp"

#include <pybind11/pybind11.h>

#include "core/http.hpp"
#include "core/log.hpp"
#include "modules/common/convert.hpp"
#include "modules/ebics/ebics_module.hpp"

namespace kestrum::ebics_module {

namespace {

PyObject* g_certifi = nullptr;
PyObject* g_sct = nullptr;
PyObject* g_sdd = nullptr;
PyObject* g_mt940 = nullptr;

[[noreturn]] void import_error(PyObject* kind, const std::string& message, const char* name = nullptr) {
  py::str msg(message);
  if (name != nullptr) {
    py::str n(name);
    PyErr_SetImportErrorSubclass(kind, msg.ptr(), n.ptr(), nullptr);
  } else {
    PyErr_SetObject(kind, msg.ptr());
  }
  throw py::error_already_set();
}

// The package attribute is the caller's object: its comparison, truth and
// text may be Python code.
bool equals(py::handle a, const char* text) { return py_api::compare_of(a, py::str(text)); }

// The backend: OpenSSL, offered as the full ("cryptography") backend, the
// only one there is. The setting "pycrypto" asks for one this build does not
// have: the import fails saying so, whether or not a PyCrypto package is
// installed.
void choose_backend(py::handle package) {
  py::object cryptolib = py::getattr(package, "cryptolib", py::none());
  if (py_api::truth_of(cryptolib)) {
    bool pycrypto = equals(cryptolib, "pycrypto");
    if (!pycrypto && !equals(cryptolib, "cryptography"))
      import_error(PyExc_ImportError, "unknown cryptolib '" + std::string(py_api::str_of(cryptolib)) + "'");
    if (pycrypto)
      import_error(PyExc_ImportError,
                   "the PyCrypto backend is not supported: leave cryptolib unset or set it to 'cryptography'");
  }
  const auto& backend = ebics::backend_info();
  log::debug("kestrum.ebics", "using crypto package cryptography %s (%s)", {backend.version, backend.name});
}

}  // namespace

std::string run_setup() {
  // Required outside package: its absence fails the import with Python's
  // own ImportError.
  g_certifi = py::module_::import("certifi").release().ptr();
  // Bank servers are verified by OpenSSL code that works on libcurl's TLS
  // objects: with another TLS library under libcurl it could not check
  // them, and the module does not load.
  std::string tls_problem = http::tls_backend_problem();
  if (!tls_problem.empty())
    import_error(PyExc_ImportError, "kestrum.ebics cannot verify bank servers: " + tls_problem);

  py::module_ package = py::module_::import("kestrum");
  if (!py::hasattr(package, "__version__")) {
    py::object file = py::getattr(package, "__file__", py::str("unknown location"));
    import_error(PyExc_ImportError,
                 "cannot import name '__version__' from 'kestrum' (" + std::string(py::str(file)) + ")", "kestrum");
  }
  std::string version = py::str(package.attr("__version__"));

  py::module_ sepa = py::module_::import("kestrum.sepa");
  g_sct = py::object(sepa.attr("SEPACreditTransfer")).release().ptr();
  g_sdd = py::object(sepa.attr("SEPADirectDebit")).release().ptr();
  g_mt940 = py::object(py::module_::import("kestrum.swift").attr("parse_mt940")).release().ptr();

  choose_backend(package);
  return version;
}

// certifi.where is Python code (or a replacement of the application's).
std::string certifi_where() {
  return py_api::str_of(py_api::call_or_park(attr_of(g_certifi, "where"), py::tuple()));
}

py::handle sepa_credit_transfer() { return g_sct; }
py::handle sepa_direct_debit() { return g_sdd; }
py::handle parse_mt940() { return g_mt940; }

}  // namespace kestrum::ebics_module
