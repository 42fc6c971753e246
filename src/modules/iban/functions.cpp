#include "modules/iban/functions.hpp"

#include "iban/checks.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/fastcall.hpp"
#include "modules/common/module.hpp"

namespace kestrum::py_api {

namespace {

namespace core = kestrum::iban;

Kontocheck* g_library = nullptr;  // fixed at set-up

// A checked text argument (str or None) as UTF-8; None and "" are alike to
// the rules. Lone surrogates are kept as bytes that no rule accepts.
std::string arg_text(py::handle v) {
  if (v.is_none()) return {};
  Py_ssize_t size;
  const char* s = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
  if (s != nullptr) return std::string(s, static_cast<size_t>(size));
  PyErr_Clear();
  py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(v.ptr(), "utf-8", "surrogatepass"));
  if (!b) throw py::error_already_set();
  return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

py::object truth(bool b) { return py::reinterpret_borrow<py::object>(b ? Py_True : Py_False); }

py::object check_iban(Call& c) {
  core::IbanVerdict v = core::check_iban_rules(arg_text(c[0]), arg_text(c[1]), arg_text(c[2]), c[3].ptr() == Py_True);
  // The library's answer is passed on as it gives it.
  if (v.kind == core::IbanVerdict::kAskLibrary) return g_library->raw_check_iban(v.iban);
  return truth(v.kind == core::IbanVerdict::kTrue);
}

py::object check_bic(Call& c) {
  core::Scl scl = false;
  if (PyUnicode_Check(c[2].ptr()))
    scl = utf8(c[2]);
  else
    scl = c[2].ptr() == Py_True;
  return truth(core::check_bic(arg_text(c[0]), arg_text(c[1]), scl));
}

py::object parse_iban(Call& c) {
  auto [country, check, bank, account] = core::parse_iban(arg_text(c[0]));
  return py::make_tuple(text(country), text(check), text(bank), text(account));
}

py::object create_iban(Call& c) {
  core::require_bank_data();
  // The library gets the texts as given and decides what it accepts.
  auto [iban, bic] = unpack_pair(g_library->raw_create_iban(c[0], c[1]));
  if (c[2].ptr() == Py_True) return py::make_tuple(iban, bic);
  return iban;
}

py::object get_bic(Call& c) {
  std::string iban = core::get_bic_query(arg_text(c[0]));
  return g_library->raw_get_bic(iban);
}

py::object get_bankname(Call& c) {
  core::BanknameQuery q = core::get_bankname_query(arg_text(c[0]));
  if (q.by_bic) return g_library->raw_scl_get_bankname(c[0]);
  return g_library->raw_get_name(q.key);
}

Spec text_spec() { return {cls(t_str())}; }

void add(py::module_& m, Signature sig, FastBody body) {
  std::string name = sig.name();
  publish(m, name.c_str(), fast_function(m, std::move(sig), body));
}

}  // namespace

void define_functions(py::module_& m, Kontocheck* library) {
  g_library = library;
  py::object none = py::none();
  py::object false_ = py::bool_(false);

  add(m,
      std::move(Signature("check_iban", {P("iban"), P("bic", none), P("country", none), P("sepa", false_)})
                    .accepts("iban", text_spec())
                    .accepts("bic", text_spec())
                    .accepts("country", text_spec())
                    .accepts("sepa", {cls(t_bool())})),
      check_iban);
  add(m,
      std::move(Signature("create_iban", {P("bankcode"), P("account"), P("bic", false_)})
                    .accepts("bankcode", text_spec())
                    .accepts("account", text_spec())
                    .accepts("bic", {cls(t_bool())})),
      create_iban);
  add(m,
      std::move(Signature("check_bic", {P("bic"), P("country", none), P("scl", false_)})
                    .accepts("bic", text_spec())
                    .accepts("country", text_spec())
                    .accepts("scl", {cls(t_bool()), lit(py::str("SCT")), lit(py::str("SDD")), lit(py::str("COR1")),
                                     lit(py::str("B2B"))})),
      check_bic);
  add(m, std::move(Signature("get_bic", {P("iban")}).accepts("iban", text_spec())), get_bic);
  add(m, std::move(Signature("parse_iban", {P("iban")}).accepts("iban", text_spec())), parse_iban);
  add(m, std::move(Signature("get_bankname", {P("iban_or_bic")}).accepts("iban_or_bic", text_spec())), get_bankname);
}

}  // namespace kestrum::py_api
