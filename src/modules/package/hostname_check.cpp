#include "modules/package/hostname_check.hpp"

#include <pybind11/pybind11.h>

#include "core/hostname.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {
namespace {

[[noreturn]] void raise_certificate_error(const kestrum::CertificateError& e) {
  // Whatever class ssl holds now: ours, or Python's own.
  py::object cls = import_or_park("ssl").attr("CertificateError");
  py::object exc = cls(error_message(e));
  PyErr_SetObject(cls.ptr(), exc.ptr());
  throw py::error_already_set();
}

// The pairs of one certificate field, unpacked as Python's `for a, b in ...`.
std::vector<std::pair<std::string, std::string>> pairs(py::handle items, const char* wanted) {
  std::vector<std::pair<std::string, std::string>> out;
  for (py::handle entry : py::iterable(py::reinterpret_borrow<py::object>(items))) {
    py::list parts(py::reinterpret_borrow<py::object>(entry));
    if (parts.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    if (parts.size() < 2)
      throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(parts.size()) + ")");
    bool used = py::isinstance<py::str>(parts[0]) && parts[0].cast<std::string>() == wanted;
    out.emplace_back(used ? wanted : "", used ? parts[1].cast<std::string>() : "");
  }
  return out;
}

kestrum::DecodedCert decode(py::handle cert) {
  kestrum::DecodedCert out;
  out.empty = !PyObject_IsTrue(cert.ptr());
  if (out.empty) return out;
  out.subject_alt_names = pairs(cert.attr("get")("subjectAltName", py::tuple()), "DNS");
  for (py::handle rdn : py::iterable(cert.attr("get")("subject", py::tuple())))
    out.subject.push_back(pairs(rdn, "commonName"));
  return out;
}

}  // namespace

void install_hostname_check() {
  py::module_ ssl = py::module_::import("ssl");
  if (py::hasattr(ssl, "match_hostname")) return;
  if (!py::hasattr(ssl, "CertificateError")) {
    PyObject* cls = PyErr_NewException("ssl.CertificateError", PyExc_ValueError, nullptr);
    if (cls == nullptr) throw py::error_already_set();
    ssl.attr("CertificateError") = py::reinterpret_steal<py::object>(cls);
  }
  def(ssl, Signature("_dnsname_match", {P("dn"), P("hostname"), P("max_wildcards", py::int_(1))}), [](Call& c) {
    if (!PyObject_IsTrue(c[0].ptr())) return py::bool_(false);
    try {
      return py::bool_(kestrum::dnsname_match(c[0].cast<std::string>(), c[1].cast<std::string>(), c[2].cast<int>()));
    } catch (const kestrum::CertificateError& e) { raise_certificate_error(e); }
  });
  def(ssl, Signature("match_hostname", {P("cert"), P("hostname")}), [](Call& c) {
    try {
      kestrum::match_hostname(decode(c[0]), c[1].cast<std::string>());
    } catch (const kestrum::CertificateError& e) { raise_certificate_error(e); }
    return py::none();
  });
}

}  // namespace kestrum::py_api
