// kestrum.sepa.Amount: a plain class with the slots _value and _currency whose
// value is a decimal.Decimal. Arithmetic is Python's decimal arithmetic in the
// caller's current context, so its results and exceptions are the decimal
// module's own; the rounding rule and the rate feed come from the core.
#include "modules/sepa/amount.hpp"

#include <pybind11/eval.h>

#include <utility>

#include "core/log.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/module.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/slots.hpp"
#include "modules/common/threads.hpp"
#include "modules/sepa/sepa_module.hpp"
#include "sepa/model/clock.hpp"
#include "sepa/model/rates.hpp"

namespace kestrum::sepa_module {

namespace api = kestrum::py_api;
using api::P;

namespace {

PyObject* amount_cls = nullptr;   // lives as long as the process
PyObject* amount_init = nullptr;  // the class's own __init__, as built

py::object check(PyObject* result) {
  if (result == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Amounts are the caller's objects too (a subclass may answer in Python),
// and so are the numbers they meet: every look-up, comparison and
// operation on them runs where a thread the interpreter ends parks.
py::object attr(py::handle obj, const char* name) { return api::attr_of(obj, name); }

py::object value_of(py::handle self) { return attr(self, "_value"); }
py::object currency_of(py::handle self) { return attr(self, "_currency"); }

using Binary = PyObject* (*)(PyObject*, PyObject*);
using Unary = PyObject* (*)(PyObject*);

py::object apply(Binary fn, py::handle a, py::handle b) { return check(api::parked(fn, a.ptr(), b.ptr())); }
py::object apply(Unary fn, py::handle a) { return check(api::parked(fn, a.ptr())); }

bool same(py::handle a, py::handle b) { return api::compare_of(a, b); }

// obj.name(args...)
py::object call_method(py::handle obj, const char* name, py::tuple args) {
  return api::call_or_park(attr(obj, name), args);
}

// A plain function bound as a method of the class.
template <class F, class... Extra>
py::object method(const char* name, F&& f, const std::string& doc = {}, const Extra&... extra) {
  // A special method without a text of its own reads as Python's own do.
  const char* text = doc.empty() && std::string_view(name).starts_with("__") ? api::slot_doc(name) : doc.c_str();
  py::cpp_function fn(std::forward<F>(f), py::name(name), py::doc(text), extra...);
  return check(PyInstanceMethod_New(fn.ptr()));
}

// A method guarded by the argument check.
template <class F>
py::object checked_method(api::Signature sig, F&& f, std::string_view body = {}) {
  auto s = std::make_shared<const api::Signature>(std::move(sig));
  std::string name = s->name();
  return method(
      name.c_str(),
      [s, f = std::forward<F>(f)](py::object self, const py::args& a, const py::kwargs& k) {
        api::Call call = s->bind(a, k);
        return py::object(f(self, call));
      },
      s->doc(body, true));
}

const char* kOps[] = {"+", "-", "/", "//", "%", "divmod", "<", "<=", ">", ">="};

// _prepare_other: the decimal to compute with. An Amount of another currency
// is converted when implicit_conversion is on, else refused.
py::object prepare_other(py::handle self, py::handle other, py::handle op) {
  if (!is_amount(other)) return py::reinterpret_borrow<py::object>(other);
  py::object mine = currency_of(self), theirs = currency_of(other);
  py::object aligned = py::reinterpret_borrow<py::object>(other);
  if (!same(mine, theirs)) {
    if (!api::truth_of(attr(self, "implicit_conversion")))
      throw py::type_error("currency mismatch for " + std::string(api::str_of(op)) + ": '" +
                           std::string(api::str_of(mine)) + "' and '" + std::string(api::str_of(theirs)) + "'");
    aligned = api::call_or_park(attr(other, "convert"), py::make_tuple(mine));
  }
  return attr(aligned, "value");
}

// value <op> other: an Amount for a plain number, a plain decimal when the
// other operand is an Amount (a ratio of money is no money).
py::object divide(py::handle self, py::handle other, const char* op, Binary fn) {
  bool money = is_amount(other);
  py::object v = prepare_other(self, other, py::str(op));
  py::object r = apply(fn, value_of(self), v);
  if (money) return r;
  return make_amount(r, currency_of(self));
}

py::object arith(py::handle self, py::handle other, const char* op, Binary fn) {
  py::object v = prepare_other(self, other, py::str(op));
  return make_amount(apply(fn, value_of(self), v), currency_of(self));
}

py::object compare(py::handle self, py::handle other, const char* op, int cmp) {
  py::object v = prepare_other(self, other, py::str(op));
  return check(api::parked(PyObject_RichCompare, value_of(self).ptr(), v.ptr(), cmp));
}

bool equal(py::handle self, py::handle other) {
  if (is_amount(other)) return same(value_of(self), value_of(other)) && same(currency_of(self), currency_of(other));
  return same(value_of(self), other);
}

py::object unary(py::handle self, Unary fn) { return make_amount(apply(fn, value_of(self)), currency_of(self)); }

void set_slot(py::handle self, const char* name, py::handle value) {
  if (PyObject_GenericSetAttr(self.ptr(), py::str(name).ptr(), value.ptr()) < 0) throw py::error_already_set();
}

void init(py::object self, api::Call& call) {
  py::object currency = call[1];
  if (!api::truth_of(currency)) currency = attr(self, "default_currency");
  // The currency is checked before anything is done with the value.
  std::string code = sepa::check_currency(api::utf8(api::str_of(currency)));
  double v = apply(PyNumber_Float, call[0]).cast<double>();
  int places = apply(PyNumber_Long, attr(self, "decimal_places")).cast<int>();
  set_slot(self, "_value", api::decimal(sepa::round_value(v, places)));
  set_slot(self, "_currency", api::text(code));
}

bool update_exchange_rates(py::object cls) {
  log::info("kestrum.sepa", "updating exchange rates");
  std::string url = api::utf8(py::str(attr(cls, "_url")));
  std::string body = api::without_gil([&] { return sepa::fetch_rates(url); });
  if (log::enabled("kestrum.sepa", log::DEBUG)) {
    // The record shows the body as text whatever its bytes are.
    std::string shown = api::utf8(py::bytes(body).attr("decode")("utf-8", "replace"));
    log::debug("kestrum.sepa", "XML response:\n%s\n", {shown});
  }
  sepa::RateFeed feed = sepa::parse_rate_feed(body);

  // Every value is converted before the cache changes: a broken document
  // leaves the rates, their date and the download time as they were.
  // strptime is Python code, and imports its module on first use.
  py::object strptime = api::import_or_park("datetime").attr("datetime").attr("strptime");
  py::object day =
      api::call_or_park(strptime, py::make_tuple(api::text_or_none(feed.time), "%Y-%m-%d")).attr("date")();
  std::vector<std::pair<py::object, py::object>> rows;
  for (const auto& row : feed.rows) {
    py::object currency = api::text_or_none(row.currency);
    py::object rate = api::t_decimal()(api::text_or_none(row.rate));
    rows.emplace_back(currency, rate);
  }

  py::setattr(cls, "_last_update", py::float_(sepa::clock::time()));
  py::object rates = attr(cls, "exchange_rates");
  bool changed = false;
  py::set seen;
  for (auto& [currency, rate] : rows) {
    bool held = PySequence_Contains(rates.ptr(), currency.ptr()) == 1;
    if (!held || !py::object(rates[currency]).equal(rate)) changed = true;
    rates[currency] = rate;
    seen.add(currency);
  }
  if (!attr(cls, "effective_date").equal(day)) {
    py::setattr(cls, "effective_date", day);
    changed = true;
  }
  for (py::handle currency : py::list(rates)) {
    if (!seen.contains(currency)) {
      if (PyObject_DelItem(rates.ptr(), currency.ptr()) < 0) throw py::error_already_set();
      changed = true;
    }
  }
  return changed;
}

py::object rate_of(py::handle rates, py::handle currency) {
  if (PySequence_Contains(rates.ptr(), currency.ptr()) != 1)
    throw ValueError("exchange rate for currency '" + std::string(py::str(currency)) + "' not available");
  return rates[currency];
}

py::object convert(py::object self, api::Call& call) {
  py::object target = call_method(call[0], "upper", py::tuple());
  py::object own = currency_of(self);
  if (same(target, own)) return self;
  py::object rates = attr(self, "exchange_rates");
  py::object effective = attr(self, "effective_date"), last = attr(self, "_last_update");
  bool refresh = sepa::rates_need_refresh(
      py::len(rates) > 0, effective.is_none() ? std::nullopt : std::optional<Date>(api::to_date(effective)),
      last.is_none() ? std::nullopt : std::optional<double>(last.cast<double>()), sepa::clock::now(),
      sepa::clock::time());
  if (refresh) api::call_or_park(attr(self, "update_exchange_rates"), py::tuple());
  py::object value = value_of(self);
  if (!same(own, py::str("EUR"))) value = apply(PyNumber_TrueDivide, value, rate_of(rates, own));
  if (!same(target, py::str("EUR"))) value = apply(PyNumber_Multiply, value, rate_of(rates, target));
  return make_amount(value, target);
}

py::object build_class() {
  py::module_ builtins = py::module_::import("builtins");
  py::object property = builtins.attr("property"), classmethod = builtins.attr("classmethod");
  py::dict ns;
  ns["__module__"] = "kestrum.sepa";
  ns["__qualname__"] = "Amount";
  ns["__doc__"] =
      "The Amount class with an integrated currency converter.\n\n"
      "Arithmetic operations can be performed directly on this object.";
  ns["__slots__"] = py::make_tuple("_value", "_currency");
  ns["default_currency"] = "EUR";
  ns["exchange_rates"] = py::dict();
  ns["effective_date"] = py::none();
  ns["decimal_places"] = 2;
  ns["_last_update"] = py::none();
  ns["_url"] = sepa::RATES_URL;
  ns["implicit_conversion"] = false;

  // __init__ is a Python function so that it has the true parameter list
  // (a native function named __init__ would be taken for a bound
  // constructor); it hands its arguments to the checked initialiser.
  auto init_sig = std::make_shared<api::Signature>("Amount.__init__",
                                                   std::vector<api::Param>{P("value"), P("currency", py::none())});
  init_sig->accepts("value", {api::cls(api::t_float()), api::cls(api::t_str()), api::cls(api::t_decimal())});
  init_sig->accepts("currency", {api::cls(api::t_str())});
  py::dict scope;
  scope["_init"] = py::cpp_function([init_sig](py::object self, py::object value, py::object currency) {
    api::Call call = init_sig->bind(py::args(py::make_tuple(value, currency)), py::kwargs());
    init(self, call);
  });
  py::exec(R"(
def __init__(self, value, currency=None):
    """Initializes the Amount instance.

    :param value: The amount value.
    :param currency: An ISO-4217 currency code. If not defined,
        it is set to the `default_currency` class attribute,
        which is initially set to EUR.
    """
    _init(self, value, currency)
)",
           scope);
  py::object init_fn = scope["__init__"];
  init_fn.attr("__module__") = "kestrum.sepa";
  init_fn.attr("__qualname__") = "Amount.__init__";
  ns["__init__"] = init_fn;
  amount_init = init_fn.inc_ref().ptr();
  ns["value"] = property(py::cpp_function([](py::object self) { return value_of(self); }), py::none(), py::none(),
                         "The amount value of type ``decimal.Decimal``.");
  ns["currency"] = property(py::cpp_function([](py::object self) { return currency_of(self); }), py::none(), py::none(),
                            "The ISO-4217 currency code.");

  const char* rates_doc =
      "update_exchange_rates(cls)\n--\n\n"
      "Updates the exchange rates from the European Central Bank.\n\n"
      "The conversion updates the rates automatically about once a day and keeps them in memory, "
      "so a direct call is usually not needed.";
  ns["update_exchange_rates"] = classmethod(py::cpp_function([](py::object cls) { return update_exchange_rates(cls); },
                                                             py::name("update_exchange_rates"), py::doc(rates_doc)));
  api::Signature convert_sig("Amount.convert", {P("currency")});
  convert_sig.accepts("currency", {api::cls(api::t_str())});
  ns["convert"] = checked_method(std::move(convert_sig), convert,
                                 "Converts the amount to another currency with the euro reference "
                                 "rates of the European Central Bank.\n\n"
                                 "The rates are updated automatically about once a day and kept in memory.");
  ns["_prepare_other"] = method("_prepare_other", [](py::object self, py::object other, py::object op) {
    return prepare_other(self, other, op);
  });
  ns["__repr__"] = method("__repr__", [](py::object self) {
    return py::str("Amount('{}', '{}')").format(py::str(value_of(self)), currency_of(self));
  });
  ns["__str__"] = method("__str__", [](py::object self) {
    return check(PyUnicode_Format(py::str("%.2f %s").ptr(), py::make_tuple(value_of(self), currency_of(self)).ptr()));
  });
  const std::pair<const char*, int> orders[] = {{"__lt__", Py_LT}, {"__le__", Py_LE}};
  for (auto [name, cmp] : orders)
    ns[name] = method(name, [cmp, op = kOps[6 + (cmp == Py_LE)]](py::object self, py::object other) {
      return compare(self, other, op, cmp);
    });
  ns["__eq__"] = method("__eq__", [](py::object self, py::object other) { return equal(self, other); });
  ns["__ne__"] = method("__ne__", [](py::object self, py::object other) { return !equal(self, other); });
  const std::pair<const char*, int> orders2[] = {{"__gt__", Py_GT}, {"__ge__", Py_GE}};
  for (auto [name, cmp] : orders2)
    ns[name] = method(name, [cmp, op = kOps[8 + (cmp == Py_GE)]](py::object self, py::object other) {
      return compare(self, other, op, cmp);
    });
  py::object truth = method("__bool__", [](py::object self) { return py::bool_(value_of(self)); });
  ns["__bool__"] = truth;
  ns["__nonzero__"] = truth;
  ns["__add__"] =
      method("__add__", [](py::object self, py::object other) { return arith(self, other, "+", PyNumber_Add); });
  ns["__radd__"] = method("__radd__", [](py::object self, py::object other) {
    return call_method(self, "__add__", py::make_tuple(other));
  });
  ns["__sub__"] =
      method("__sub__", [](py::object self, py::object other) { return arith(self, other, "-", PyNumber_Subtract); });
  ns["__rsub__"] = method("__rsub__", [](py::object self, py::object other) {
    return call_method(unary(self, PyNumber_Negative), "__add__", py::make_tuple(other));
  });
  ns["__mul__"] = method("__mul__", [](py::object self, py::object other) -> py::object {
    if (is_amount(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    return make_amount(apply(PyNumber_Multiply, value_of(self), other), currency_of(self));
  });
  ns["__rmul__"] = method("__rmul__", [](py::object self, py::object other) {
    return call_method(self, "__mul__", py::make_tuple(other));
  });
  ns["__truediv__"] = method(
      "__truediv__", [](py::object self, py::object other) { return divide(self, other, "/", PyNumber_TrueDivide); });
  ns["__floordiv__"] = method("__floordiv__", [](py::object self, py::object other) {
    return divide(self, other, "//", PyNumber_FloorDivide);
  });
  ns["__mod__"] =
      method("__mod__", [](py::object self, py::object other) { return divide(self, other, "%", PyNumber_Remainder); });
  ns["__divmod__"] = method("__divmod__", [](py::object self, py::object other) -> py::object {
    bool money = is_amount(other);
    py::object v = prepare_other(self, other, py::str("divmod"));
    py::tuple qr = apply(PyNumber_Divmod, value_of(self), v);
    if (money) return qr;
    return py::make_tuple(make_amount(qr[0], currency_of(self)), make_amount(qr[1], currency_of(self)));
  });
  ns["__neg__"] = method("__neg__", [](py::object self) { return unary(self, PyNumber_Negative); });
  ns["__pos__"] = method("__pos__", [](py::object self) { return unary(self, PyNumber_Positive); });
  ns["__abs__"] = method("__abs__", [](py::object self) { return unary(self, PyNumber_Absolute); });
  ns["__int__"] = method("__int__", [](py::object self) { return apply(PyNumber_Long, value_of(self)); });
  ns["__float__"] = method("__float__", [](py::object self) { return apply(PyNumber_Float, value_of(self)); });
  ns["__round__"] = method(
      "__round__",
      [](py::object self, py::object ndigits) {
        py::object rounded = api::call_or_park(api::import_or_park("builtins").attr("round"),
                                               py::make_tuple(value_of(self), ndigits));
        return make_amount(rounded, currency_of(self));
      },
      "__round__(self, ndigits=0)\n--\n\nThe amount rounded to ndigits decimal places, in its currency.",
      py::arg("self"), py::arg("ndigits") = 0);
  // Equality without a hash: amounts are no dictionary keys.
  ns["__hash__"] = py::none();
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "Amount", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
      ns);
}

}  // namespace

py::handle amount_class() { return amount_cls; }

bool is_amount(py::handle obj) { return api::is_instance_of(obj, amount_cls); }

py::object make_amount(py::handle value, py::handle currency) {
  // The class's __init__ is Python code.
  return api::call_or_park(amount_cls, py::make_tuple(value, currency));
}

namespace {

// Plain decimal text: optional sign, digits, optional point and digits.
bool plain_decimal(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool digits = false, point = false;
  for (char c : s) {
    if (c >= '0' && c <= '9')
      digits = true;
    else if (c == '.' && !point)
      point = true;
    else
      return false;
  }
  return digits;
}

// True while the class is still built the way build_class made it: its own
// __init__, object's __new__, the plain metaclass.
bool class_as_built() {
  static PyObject* init_name = PyUnicode_InternFromString("__init__");
  auto* type = reinterpret_cast<PyTypeObject*>(amount_cls);
  return Py_IS_TYPE(amount_cls, &PyType_Type) && api::private_api::uses_object_new(type) &&
         api::private_api::type_lookup(type, init_name) == amount_init;
}

}  // namespace

// Amount(Decimal(value), currency) without the Python call: for a plain
// decimal value and the class as built, the instance is allocated as
// object.__new__ does and its slots set as __init__ sets them, with the same
// checks in the same order (currency, value, Amount.decimal_places read on
// the instance), so the result is the one the call would give.
py::object amount_to_py(const sepa::Amount& amount) {
  if (!plain_decimal(amount.value()) || !class_as_built())
    return make_amount(api::decimal(amount.value()), api::text(amount.currency()));
  std::string code = sepa::check_currency(amount.currency());
  double v = sepa::parse_float(amount.value());
  auto* type = reinterpret_cast<PyTypeObject*>(amount_cls);
  py::object self = check(api::private_api::allocate_instance(type));
  int places = apply(PyNumber_Long, attr(self, "decimal_places")).cast<int>();
  set_slot(self, "_value", api::decimal(sepa::round_value(v, places)));
  set_slot(self, "_currency", api::text(code));
  return self;
}

int decimal_places() {
  // The value read last stays good while the class and its bases are
  // unchanged (any assignment to them moves the version tag) and it was a
  // plain int, which the class attribute returns as it is.
  static unsigned int version = 0;
  static int cached = 0;
  auto* type = reinterpret_cast<PyTypeObject*>(amount_cls);
  const bool plain_meta = Py_IS_TYPE(amount_cls, &PyType_Type);
  if (plain_meta && version != 0 && api::private_api::type_version(type) == version) return cached;
  py::object value = attr(amount_cls, "decimal_places");
  long long places = PyLong_AsLongLong(value.ptr());
  if (places == -1 && PyErr_Occurred()) throw py::error_already_set();
  version = 0;
  if (plain_meta && PyLong_CheckExact(value.ptr())) {
    version = api::private_api::type_version(type);  // 0 (no caching) while the tag is not valid
    cached = static_cast<int>(places);
  }
  return static_cast<int>(places);
}

sepa::Amount amount_from_py(py::handle obj) {
  // Plain notation: the core reads no exponents ("1E+2" is "100").
  py::object plain = api::call_or_park(api::import_or_park("builtins").attr("format"), py::make_tuple(value_of(obj), "f"));
  return sepa::Amount::exact(api::utf8(plain), api::utf8(api::str_of(currency_of(obj))), decimal_places());
}

void init_amount(py::module_& m) {
  py::object cls = build_class();
  amount_cls = cls.inc_ref().ptr();
  api::publish(m, "Amount", cls);
}

}  // namespace kestrum::sepa_module
