// The set-up stage of kestrum.ebics before its load step: the outside
// package certifi, the package version, the names taken from kestrum.sepa and
// kestrum.swift, and the choice of the crypto backend.
#include "ebics/setup/setup.hpp"

#include <pybind11/pybind11.h>

#include "core/http.hpp"
#include "core/log.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/threads.hpp"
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
  py_api::throw_error_already_set();
}

// The package attribute is the caller's object: its comparison, truth and
// text may be Python code.
bool equals(const py_api::CallerObject& a, const char* text) { return a.equals(py::str(text)); }

// The backend: OpenSSL, offered as the full ("cryptography") backend, the
// only one there is. The setting "pycrypto" asks for one this build does not
// have: the import fails saying so, whether or not a PyCrypto package is
// installed.
void choose_backend(const py_api::CallerObject& package) {
  py_api::CallerObject cryptolib = package.optional_attr("cryptolib");
  if (cryptolib && cryptolib.truth()) {
    bool pycrypto = equals(cryptolib, "pycrypto");
    if (!pycrypto && !equals(cryptolib, "cryptography"))
      import_error(PyExc_ImportError, "unknown cryptolib '" + cryptolib.str_utf8() + "'");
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
  g_certifi = py_api::import_or_park("certifi").release().ptr();
  // Bank servers are verified by OpenSSL code that works on libcurl's TLS
  // objects: with another TLS library under libcurl it could not check
  // them, and the module does not load.
  std::string tls_problem = http::tls_backend_problem();
  if (!tls_problem.empty())
    import_error(PyExc_ImportError, "kestrum.ebics cannot verify bank servers: " + tls_problem);

  // The package's attributes are Python code's to set (its __init__, the
  // application's): read as the caller's.
  py_api::CallerObject package = py_api::import_or_park("kestrum");
  py_api::CallerObject version_attr = package.optional_attr("__version__");
  if (!version_attr) {
    py_api::CallerObject file = package.optional_attr("__file__");
    import_error(PyExc_ImportError,
                 "cannot import name '__version__' from 'kestrum' (" +
                     (file ? file.str_utf8() : std::string("unknown location")) + ")",
                 "kestrum");
  }
  std::string version = version_attr.str_utf8();

  py::module_ sepa = py_api::import_or_park("kestrum.sepa");
  g_sct = py::object(sepa.attr("SEPACreditTransfer")).release().ptr();
  g_sdd = py::object(sepa.attr("SEPADirectDebit")).release().ptr();
  g_mt940 = py::object(py_api::import_or_park("kestrum.swift").attr("parse_mt940")).release().ptr();

  choose_backend(package);
  return version;
}

// certifi.where is Python code (or a replacement of the application's).
std::string certifi_where() {
  return py_api::CallerObject(py::handle(g_certifi)).call_method("where").str_utf8();
}

py::handle sepa_credit_transfer() { return g_sct; }
py::handle sepa_direct_debit() { return g_sdd; }
py::handle parse_mt940() { return g_mt940; }

}  // namespace kestrum::ebics_module
