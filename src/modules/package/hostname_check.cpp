/*
 * Gives Python's ssl module a match_hostname and a _dnsname_match where it lacks them, backed by
 * the core's host-name matching. decode turns the caller's getpeercert()-style dict into a
 * DecodedCert, with pairs unpacking each field's (key, value) items. Any core CertificateError
 * raised during matching surfaces in Python as an instance of ssl.CertificateError. The error
 * class is added before either function is defined, so both can raise it from their first call.
 */
#include "modules/package/hostname_check.hpp"

#include <pybind11/pybind11.h>

#include "core/hostname.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::py_api {
namespace {

// The class is looked up at each raise, not cached, so a class assigned to ssl.CertificateError
// later is the one raised.
[[noreturn]] void raise_certificate_error(const kestrum::CertificateError& e) {
  // Whatever class ssl holds now: ours, or Python's own.
  CallerObject cls = import_or_park("ssl").attr("CertificateError");
  set_error_object(cls, cls.call(error_message(e)));
  throw_error_already_set();
}

// The pairs of one certificate field, unpacked as Python's `for a, b in ...`.
std::vector<std::pair<std::string, std::string>> pairs(const CallerObject& items, const char* wanted) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const CallerObject& entry : items.to_list()) {
    std::vector<CallerObject> parts = entry.to_list();
    // Unpacking errors copy Python's own ValueError messages; a 3-item entry raises the first, a
    // 1-item entry reads "got 1".
    if (parts.size() > 2) throw py::value_error("too many values to unpack (expected 2)");
    if (parts.size() < 2)
      throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(parts.size()) + ")");
    // Entries whose key is not the wanted str stay as ("", ""), so count and order match the
    // certificate; e.g. ("email", "a@b") with wanted "DNS" gives ("", "") and its value is never
    // converted.
    bool used = parts[0].is_str() && utf8(parts[0]) == wanted;
    out.emplace_back(used ? wanted : "", used ? utf8(parts[1]) : "");
  }
  return out;
}

// The certificate is the caller's (a dict as getpeercert() gives it).
kestrum::DecodedCert decode(const CallerObject& cert) {
  kestrum::DecodedCert out;
  // A falsy cert (None, an empty dict) is marked empty and none of its fields is read.
  out.empty = !cert.truth();
  if (out.empty) return out;
  // A missing key yields the empty-tuple default, giving no pairs rather than an error.
  out.subject_alt_names = pairs(cert.call_method("get", "subjectAltName", py::tuple()), "DNS");
  for (const CallerObject& rdn : cert.call_method("get", "subject", py::tuple()).to_list())
    out.subject.push_back(pairs(rdn, "commonName"));
  return out;
}

}  // namespace

void install_hostname_check() {
  py::module_ ssl = import_or_park("ssl");
  // A Python that still has match_hostname is left wholly untouched, its CertificateError
  // included.
  if (PyObject_HasAttrString(ssl.ptr(), "match_hostname")) return;
  if (!PyObject_HasAttrString(ssl.ptr(), "CertificateError")) {
    // The new class derives from ValueError.
    PyObject* cls = PyErr_NewException("ssl.CertificateError", PyExc_ValueError, nullptr);
    if (cls == nullptr) throw_error_already_set();
    ssl.attr("CertificateError") = py::reinterpret_steal<py::object>(cls);
  }
  def(ssl, Signature("_dnsname_match", {P("dn"), P("hostname"), P("max_wildcards", py::int_(1))}), [](Call& c) {
    // A falsy dn returns False before either argument is converted.
    if (!c[0].truth()) return py::bool_(false);
    try {
      std::string dn = utf8(c[0]), hostname = utf8(c[1]);
      const int max_wildcards = to_int(c[2]);
      return py::bool_(kestrum::dnsname_match(dn, hostname, max_wildcards));
    } catch (const kestrum::CertificateError& e) { raise_certificate_error(e); }
  });
  def(ssl, Signature("match_hostname", {P("cert"), P("hostname")}), [](Call& c) {
    try {
      kestrum::DecodedCert cert = decode(c[0]);
      kestrum::match_hostname(cert, utf8(c[1]));
    } catch (const kestrum::CertificateError& e) { raise_certificate_error(e); }
    return py::none();
  });
}

}  // namespace kestrum::py_api
