// Test-only module: functions declared with Signature that return what they
// received, so the tests see the argument checks exactly as callers do.
#include <pybind11/pybind11.h>

#include "core/codecs.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/errors.hpp"

namespace py = pybind11;
using namespace kestrum::py_api;

namespace {

struct Amount {};
struct Probe {};

// Returns the named parameters as received, then the extra positional
// arguments as a tuple and the extra keywords as a dict when present.
py::object received(const Call& c, bool varargs = false, bool varkw = false) {
  py::list out;
  for (auto& a : c.args) out.append(a);
  if (varargs) {
    py::tuple extra(c.extra.size());
    for (size_t i = 0; i < c.extra.size(); ++i) extra[i] = c.extra[i];
    out.append(extra);
  }
  if (varkw) out.append(c.kwargs);
  return py::tuple(out);
}

}  // namespace

PYBIND11_MODULE(_kestrum_testing, m) {
  py::options options;
  options.disable_function_signatures();
  register_error_translation();
  auto amount_cls = py::class_<Amount>(m, "Amount").def(py::init<>());
  py::object amount = amount_cls;

  def(
      m, Signature("sepa", {P("sepa", py::bool_(false))}).accepts("sepa", {cls(t_bool())}),
      [](Call& c) { return received(c); }, "Declared bool, default False.");
  def(m, Signature("cutoff", {P("cutoff", py::int_(14))}).accepts("cutoff", {cls(t_int())}),
      [](Call& c) { return received(c); });
  def(m, Signature("amount", {P("amount")}).accepts("amount", {cls(t_float()), cls(amount)}),
      [](Call& c) { return received(c); });
  def(m, Signature("data", {P("data")}).accepts("data", {cls(t_bytes())}), [](Call& c) { return received(c); });
  def(m, Signature("text", {P("text")}).accepts("text", {cls(t_str())}), [](Call& c) { return received(c); });
  def(m,
      Signature("purpose", {P("purpose")})
          .accepts("purpose",
                   {cls(t_str()), containers({{py::reinterpret_borrow<py::object>(t_tuple()), {cls(t_str())}},
                                              {py::reinterpret_borrow<py::object>(t_list()), {cls(t_str())}}})}),
      [](Call& c) { return received(c); });
  def(m,
      Signature("nested", {P("rows")})
          .accepts("rows",
                   {containers({{py::reinterpret_borrow<py::object>(t_list()),
                                 {containers({{py::reinterpret_borrow<py::object>(t_list()), {cls(t_str())}}})}}})}),
      [](Call& c) { return received(c); });
  def(m,
      Signature("params", {P("params", py::none())})
          .accepts("params", {containers({{py::reinterpret_borrow<py::object>(t_dict()), {cls(t_str())}}})}),
      [](Call& c) { return received(c); });
  def(m,
      Signature("order_type", {P("type", py::str("NORM"))})
          .accepts("type", {lit(py::str("NORM")), lit(py::str("HIGH"))}),
      [](Call& c) { return received(c); });
  def(m,
      Signature("scl", {P("scl", py::bool_(false))})
          .accepts("scl", {cls(t_bool()), lit(py::str("SCT")), lit(py::str("SDD")), lit(py::str("COR1")),
                           lit(py::str("B2B"))}),
      [](Call& c) { return received(c); });
  def(m,
      Signature("due_date", {P("due_date", py::none())})
          .accepts("due_date", {cls(t_int()), cls(t_str()), cls(t_date()), cls(t_datetime())}),
      [](Call& c) { return received(c); });
  def(m, Signature("literals", {P("x")}).accepts("x", {lit(py::int_(1)), lit(py::bool_(true)), lit(py::float_(1.0))}),
      [](Call& c) { return received(c); });
  def(m, Signature("first_failure", {P("a"), P("b")}).accepts("b", {cls(t_int())}).accepts("a", {cls(t_str())}),
      [](Call& c) { return received(c); });
  def(m, Signature("varargs", {P("first")}, "rest").accepts("rest", {cls(t_str())}),
      [](Call& c) { return received(c, true); });
  def(m, Signature("varkw", {P("name")}, "", "params").accepts("params", {cls(t_str())}),
      [](Call& c) { return received(c, false, true); });
  def(m, Signature("extra_name", {P("name", py::none())}, "", "kw").accepts("flag", {cls(t_bool())}),
      [](Call& c) { return received(c, false, true); });
  def(
      m, Signature("unchecked", {P("a"), P("b", py::bytes("x")), P("c", py::make_tuple(1, "t"))}, "args", "kwargs"),
      [](Call& c) { return received(c, true, true); }, "No specs: calls pass through.");

  // Core codecs, for comparison with Python's own base64 and textwrap.
  def(m, Signature("b64decode", {P("data")}).accepts("data", {cls(t_bytes())}),
      [](Call& c) { return py::bytes(kestrum::b64decode(c[0].cast<std::string>())); });
  def(m,
      Signature("block_format", {P("text"), P("blocksize"), P("separator", py::str(" ")), P("width", py::int_(0)),
                                 P("fill", py::str(""))}),
      [](Call& c) {
        return py::str(kestrum::block_format(c[0].cast<std::string>(), c[1].cast<long long>(), c[2].cast<std::string>(),
                                             c[3].cast<long long>(), c[4].cast<std::string>()));
      });

  auto probe = py::class_<Probe>(m, "Probe").def(py::init<>());
  def_method<Probe>(probe, Signature("Probe.method", {P("value", py::none())}).accepts("value", {cls(t_str())}),
                    [](Probe&, Call& c) { return received(c); });
}
