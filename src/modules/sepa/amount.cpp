// kestrum.sepa.Amount: a plain class with the slots _value and _currency whose
// value is a decimal.Decimal. Arithmetic is Python's decimal arithmetic in the
// caller's current context, so its results and exceptions are the decimal
// module's own; the rounding rule and the rate feed come from the core.
#include "modules/sepa/amount.hpp"

#include <pybind11/eval.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/module.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/slots.hpp"
#include "modules/common/threads.hpp"
#include "modules/sepa/sepa_module.hpp"
#include "sepa/model/clock.hpp"
#include "sepa/model/rates.hpp"

namespace kestrum::sepa_module {

namespace api = kestrum::py_api;
using api::CallerObject;
using api::NumberOp;
using api::P;
using api::UnaryOp;

namespace {

const char* const kModule = "kestrum.sepa";

PyObject* amount_cls = nullptr;   // lives as long as the process
PyObject* amount_init = nullptr;  // the class's own __init__, as built

// What the methods call of Python's builtins, taken when the class is built
// so that no call looks them up.
struct Builtins {
  py::object round, format, set_attribute;
};
Builtins* builtins = nullptr;  // lives as long as the process

py::object check(PyObject* result) {
  if (result == nullptr) api::throw_error_already_set();
  return py::reinterpret_steal<py::object>(result);
}

// Amounts are the caller's objects too (a subclass may answer in Python),
// and so are the numbers they meet and the class settings: every look-up,
// comparison and operation on them is a CallerObject's, which parks.
CallerObject value_of(const CallerObject& self) { return self.attr("_value"); }
CallerObject currency_of(const CallerObject& self) { return self.attr("_currency"); }

// The text of a str (the caller's subclass read as it is, not asked for its
// __str__), else of str(obj).
std::string text_of(const CallerObject& obj) { return obj.is_str() ? api::utf8(obj) : obj.str_utf8(); }

// True while the class sets attributes as object does: neither it nor a
// base has a __setattr__ of its own.
bool plain_setattr() {
  static PyObject* name = PyUnicode_InternFromString("__setattr__");
  return api::private_api::type_lookup(reinterpret_cast<PyTypeObject*>(amount_cls), name) ==
         builtins->set_attribute.ptr();
}

// Sets a slot as object.__setattr__ does: past a subclass's __setattr__,
// through the class's descriptor; an instance of the class as built, whose
// own setattr is that one, directly. Letting go of the old value may run
// its finalizer: both are parked.
void set_slot(const CallerObject& self, const char* name, py::object value) {
  if (self.is_exactly(py::handle(amount_cls)) && plain_setattr())
    self.set_attr(name, value);
  else
    CallerObject(builtins->set_attribute).call(self, py::str(name), std::move(value));
}

// int(obj) for the rounding, which takes a C int.
int places_of(const CallerObject& setting) { return api::to_int(setting.number(UnaryOp::kInt)); }

const char* kOps[] = {"+", "-", "/", "//", "%", "divmod", "<", "<=", ">", ">="};

// _prepare_other: the decimal to compute with. An Amount of another currency
// is converted when implicit_conversion is on, else refused.
CallerObject prepare_other(const CallerObject& self, const CallerObject& other, const CallerObject& op) {
  if (!is_amount(other)) return other;
  CallerObject mine = currency_of(self), theirs = currency_of(other);
  CallerObject aligned = other;
  if (!mine.equals(theirs)) {
    if (!api::attr_of(self, "implicit_conversion").truth())
      throw py::type_error("currency mismatch for " + op.str_utf8() + ": '" + mine.str_utf8() + "' and '" +
                           theirs.str_utf8() + "'");
    aligned = other.call_method("convert", mine);
  }
  return aligned.attr("value");
}

// value <op> other: an Amount for a plain number, a plain decimal when the
// other operand is an Amount (a ratio of money is no money).
py::object divide(const CallerObject& self, const CallerObject& other, const char* op, NumberOp fn) {
  bool money = is_amount(other);
  CallerObject v = prepare_other(self, other, py::str(op));
  CallerObject r = value_of(self).number(fn, v);
  if (money) return r.pass_on();
  return make_amount(r, currency_of(self)).pass_on();
}

py::object arith(const CallerObject& self, const CallerObject& other, const char* op, NumberOp fn) {
  CallerObject v = prepare_other(self, other, py::str(op));
  return make_amount(value_of(self).number(fn, v), currency_of(self)).pass_on();
}

py::object compare(const CallerObject& self, const CallerObject& other, const char* op, int cmp) {
  CallerObject v = prepare_other(self, other, py::str(op));
  return value_of(self).rich_compare(v, cmp).pass_on();
}

bool equal(const CallerObject& self, const CallerObject& other) {
  if (is_amount(other)) return value_of(self).equals(value_of(other)) && currency_of(self).equals(currency_of(other));
  return value_of(self).equals(other);
}

CallerObject unary(const CallerObject& self, UnaryOp fn) {
  return make_amount(value_of(self).number(fn), currency_of(self));
}

// _init(self, value, currency), which the Python __init__ calls.
void init(const CallerObject& self, api::Call& call) {
  CallerObject currency = call[2];
  if (!currency.truth()) currency = api::attr_of(self, "default_currency");
  // The currency is checked before anything is done with the value.
  std::string code = sepa::check_currency(currency.str_utf8());
  double v = api::to_double(call[1].number(UnaryOp::kFloat));
  int places = places_of(api::attr_of(self, "decimal_places"));
  set_slot(self, "_value", api::decimal(sepa::round_value(v, places)));
  set_slot(self, "_currency", api::text(code));
}

// Amount._last_update as seconds: a float or an int read as it is, text
// refused as the subtraction from the clock would refuse it, anything else
// through its __float__.
double seconds_of(const CallerObject& last) {
  if (last.is_float() || last.is_int()) return api::to_double(last);
  if (last.is_str() || last.is_bytes() || last.is_bytearray())
    throw TypeError("unsupported operand type(s) for -: 'float' and '" + last.type_name() + "'");
  return api::to_double(last.number(UnaryOp::kFloat));
}

bool update_exchange_rates(const CallerObject& cls) {
  log::info("kestrum.sepa", "updating exchange rates");
  std::string url = text_of(api::attr_of(cls, "_url"));
  std::string body = api::without_gil([&] { return sepa::fetch_rates(url); });
  if (log::enabled("kestrum.sepa", log::DEBUG)) {
    // The record shows the body as text whatever its bytes are.
    py::str shown = check(PyUnicode_DecodeUTF8(body.data(), static_cast<Py_ssize_t>(body.size()), "replace"));
    log::debug("kestrum.sepa", "XML response:\n%s\n", {api::utf8(shown)});
  }
  sepa::RateFeed feed = sepa::parse_rate_feed(body);

  // Every value is converted before the cache changes: a broken document
  // leaves the rates, their date and the download time as they were.
  // strptime is Python code, and imports its module on first use.
  CallerObject strptime = CallerObject(api::import_or_park("datetime")).attr("datetime").attr("strptime");
  CallerObject day = strptime.call(api::text_or_none(feed.time), "%Y-%m-%d").call_method("date");
  CallerObject decimal_cls(api::t_decimal());
  std::vector<std::pair<py::object, CallerObject>> rows;
  for (const auto& row : feed.rows)
    rows.emplace_back(api::text_or_none(row.currency), decimal_cls.call(api::text_or_none(row.rate)));

  cls.set_attr("_last_update", py::float_(sepa::clock::time()));
  CallerObject rates = api::attr_of(cls, "exchange_rates");
  bool changed = false;
  py::set seen;  // the feed's own plain str
  for (auto& [currency, rate] : rows) {
    bool held = rates.includes(currency);
    if (!held || !rates.item(currency).equals(rate)) changed = true;
    rates.set_item(currency, rate);
    seen.add(currency);
  }
  if (!api::attr_of(cls, "effective_date").equals(day)) {
    cls.set_attr("effective_date", day);
    changed = true;
  }
  // The cache's keys are the caller's: the look-up hashes and compares them.
  const CallerObject seen_keys(seen);
  for (const CallerObject& currency : rates.to_list()) {
    if (!seen_keys.includes(currency)) {
      rates.del_item(currency);
      changed = true;
    }
  }
  return changed;
}

CallerObject rate_of(const CallerObject& rates, const CallerObject& currency) {
  if (!rates.includes(currency))
    throw ValueError("exchange rate for currency '" + currency.str_utf8() + "' not available");
  return rates.item(currency);
}

py::object convert(const CallerObject& self, api::Call& call) {
  CallerObject target = call[0].call_method("upper");
  CallerObject own = currency_of(self);
  if (target.equals(own)) return self.pass_on();
  CallerObject rates = api::attr_of(self, "exchange_rates");
  CallerObject effective = api::attr_of(self, "effective_date"), last = api::attr_of(self, "_last_update");
  // Read in the order the refresh rule has always read them: a value that
  // cannot be read fails the same way.
  std::optional<double> last_update;
  if (!last.is_none()) last_update = seconds_of(last);
  std::optional<Date> effective_date;
  if (!effective.is_none()) effective_date = api::to_date(effective);
  const bool have_rates = rates.len() > 0;
  if (sepa::rates_need_refresh(have_rates, effective_date, last_update, sepa::clock::now(), sepa::clock::time()))
    self.call_method("update_exchange_rates");
  CallerObject value = value_of(self);
  const py::str euro("EUR");
  if (!own.equals(euro)) value = value.number(NumberOp::kTrueDivide, rate_of(rates, own));
  if (!target.equals(euro)) value = value.number(NumberOp::kMultiply, rate_of(rates, target));
  return make_amount(value, target).pass_on();
}

// --- the class's functions: methods of the class, as a built-in type's are,
// and property getters that take any object, as a Python function of the
// class takes it ---

using Unary = std::function<py::object(const CallerObject& self)>;
using Binary = std::function<py::object(const CallerObject& self, const CallerObject& other)>;

py::object method(const char* name, std::vector<api::Param> params, api::MethodBody body, std::string doc) {
  auto sig = api::shared(api::Signature(std::string("Amount.") + name, std::move(params)));
  return api::method_function(py::handle(amount_cls), std::move(sig), std::move(body), std::move(doc));
}

// A special method of one operand, documented as Python's own.
py::object special(const char* name, Unary body) {
  return method(
      name, {}, [body = std::move(body)](const CallerObject& self, api::Call&) { return body(self); },
      api::slot_doc(name));
}

// A special method of two operands, documented as Python's own.
py::object special(const char* name, Binary body) {
  return method(
      name, {P("value")},
      [body = std::move(body)](const CallerObject& self, api::Call& call) { return body(self, call[0]); },
      api::slot_doc(name));
}

// A read-only property whose getter takes any object.
py::object property(py::handle property_type, const char* name, Unary get, const char* doc) {
  auto sig = api::shared(api::Signature(std::string("Amount.") + name, {}));
  py::object getter = api::accessor_function(
      py::handle(amount_cls), api::SelfCheck{py::handle(), "(arg0: object) -> object"}, std::move(sig),
      [get = std::move(get)](const CallerObject& self, api::Call&) { return get(self); }, {});
  return property_type(getter, py::none(), py::none(), doc);
}

py::object build_class() {
  py::module_ python = api::import_or_park("builtins");
  builtins = new Builtins{python.attr("round"), python.attr("format"),
                          python.attr("object").attr("__setattr__")};
  py::object property_type = python.attr("property");
  py::dict ns;
  ns["__module__"] = kModule;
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
  api::Signature init_sig("_init", {P("self"), P("value"), P("currency", py::none())});
  init_sig.accepts("value", {api::cls(api::t_float()), api::cls(api::t_str()), api::cls(api::t_decimal())});
  init_sig.accepts("currency", {api::cls(api::t_str())});
  py::dict scope;
  scope["_init"] = api::function_object(py::handle(), kModule, std::move(init_sig),
                                        [](api::Call& call) {
                                          init(call[0], call);
                                          return py::none();
                                        },
                                        {});
  // Python code, run where the program's collector setting is in force.
  api::park_point([&] {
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
  });
  py::object init_fn = scope["__init__"];
  init_fn.attr("__module__") = kModule;
  init_fn.attr("__qualname__") = "Amount.__init__";
  ns["__init__"] = init_fn;
  amount_init = init_fn.inc_ref().ptr();
  // Equality without a hash: amounts are no dictionary keys.
  ns["__hash__"] = py::none();
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      "Amount", py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type))),
      ns);
  amount_cls = cls.inc_ref().ptr();

  // The functions, made of the class they belong to.
  ns = py::dict();
  ns["value"] = property(
      property_type, "value", [](const CallerObject& self) { return value_of(self).pass_on(); },
      "The amount value of type ``decimal.Decimal``.");
  ns["currency"] = property(
      property_type, "currency", [](const CallerObject& self) { return currency_of(self).pass_on(); },
      "The ISO-4217 currency code.");

  const char* rates_doc =
      "update_exchange_rates($cls)\n--\n\n"
      "Updates the exchange rates from the European Central Bank.\n\n"
      "The conversion updates the rates automatically about once a day and keeps them in memory, "
      "so a direct call is usually not needed.";
  ns["update_exchange_rates"] = api::class_method_function(
      cls, api::shared(api::Signature("Amount.update_exchange_rates", {})),
      [](const CallerObject& cls, api::Call&) { return py::bool_(update_exchange_rates(cls)); }, rates_doc);
  api::Signature convert_sig("Amount.convert", {P("currency")});
  convert_sig.accepts("currency", {api::cls(api::t_str())});
  std::string convert_doc = convert_sig.doc(
      "Converts the amount to another currency with the euro reference "
      "rates of the European Central Bank.\n\n"
      "The rates are updated automatically about once a day and kept in memory.",
      true);
  ns["convert"] = api::method_function(cls, api::shared(std::move(convert_sig)), convert, std::move(convert_doc));
  ns["_prepare_other"] = method(
      "_prepare_other", {P("other"), P("op")},
      [](const CallerObject& self, api::Call& call) { return prepare_other(self, call[0], call[1]).pass_on(); }, {});
  ns["__repr__"] =
      special("__repr__", Unary([](const CallerObject& self) {
                CallerObject value = value_of(self);
                CallerObject text = value.is_str() ? value : value.str();
                CallerObject currency = currency_of(self);
                return CallerObject(py::str("Amount('{}', '{}')")).call_method("format", text, currency).pass_on();
              }));
  ns["__str__"] = special("__str__", Unary([](const CallerObject& self) {
                            // The arguments may be the caller's: held as theirs, let go of where a
                            // thread the interpreter ends parks.
                            CallerObject args = py::make_tuple(value_of(self).pass_on(), currency_of(self).pass_on());
                            return CallerObject(py::str("%.2f %s")).number(NumberOp::kRemainder, args).pass_on();
                          }));
  const std::pair<const char*, int> orders[] = {{"__lt__", Py_LT}, {"__le__", Py_LE}};
  for (auto [name, cmp] : orders)
    ns[name] =
        special(name, Binary([cmp, op = kOps[6 + (cmp == Py_LE)]](const CallerObject& self, const CallerObject& other) {
                  return compare(self, other, op, cmp);
                }));
  ns["__eq__"] = special("__eq__", Binary([](const CallerObject& self, const CallerObject& other) {
                           return py::bool_(equal(self, other));
                         }));
  ns["__ne__"] = special("__ne__", Binary([](const CallerObject& self, const CallerObject& other) {
                           return py::bool_(!equal(self, other));
                         }));
  const std::pair<const char*, int> orders2[] = {{"__gt__", Py_GT}, {"__ge__", Py_GE}};
  for (auto [name, cmp] : orders2)
    ns[name] = special(name, Binary([cmp, op = kOps[8 + (cmp == Py_GE)]](const CallerObject& self,
                                                                        const CallerObject& other) {
                         return compare(self, other, op, cmp);
                       }));
  py::object truth =
      special("__bool__", Unary([](const CallerObject& self) { return py::bool_(value_of(self).truth()); }));
  ns["__bool__"] = truth;
  ns["__nonzero__"] = truth;
  ns["__add__"] = special("__add__", Binary([](const CallerObject& self, const CallerObject& other) {
                            return arith(self, other, "+", NumberOp::kAdd);
                          }));
  ns["__radd__"] = special("__radd__", Binary([](const CallerObject& self, const CallerObject& other) {
                             return self.call_method("__add__", other).pass_on();
                           }));
  ns["__sub__"] = special("__sub__", Binary([](const CallerObject& self, const CallerObject& other) {
                            return arith(self, other, "-", NumberOp::kSubtract);
                          }));
  ns["__rsub__"] = special("__rsub__", Binary([](const CallerObject& self, const CallerObject& other) {
                             return unary(self, UnaryOp::kNegative).call_method("__add__", other).pass_on();
                           }));
  ns["__mul__"] = special("__mul__", Binary([](const CallerObject& self, const CallerObject& other) -> py::object {
                            if (is_amount(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
                            return make_amount(value_of(self).number(NumberOp::kMultiply, other), currency_of(self))
                                .pass_on();
                          }));
  ns["__rmul__"] = special("__rmul__", Binary([](const CallerObject& self, const CallerObject& other) {
                             return self.call_method("__mul__", other).pass_on();
                           }));
  ns["__truediv__"] = special("__truediv__", Binary([](const CallerObject& self, const CallerObject& other) {
                                return divide(self, other, "/", NumberOp::kTrueDivide);
                              }));
  ns["__floordiv__"] = special("__floordiv__", Binary([](const CallerObject& self, const CallerObject& other) {
                                 return divide(self, other, "//", NumberOp::kFloorDivide);
                               }));
  ns["__mod__"] = special("__mod__", Binary([](const CallerObject& self, const CallerObject& other) {
                            return divide(self, other, "%", NumberOp::kRemainder);
                          }));
  ns["__divmod__"] =
      special("__divmod__", Binary([](const CallerObject& self, const CallerObject& other) -> py::object {
                bool money = is_amount(other);
                CallerObject v = prepare_other(self, other, py::str("divmod"));
                CallerObject qr = value_of(self).number(NumberOp::kDivmod, v);
                if (money) return qr.pass_on();
                CallerObject quotient = make_amount(qr.item(py::int_(0)), currency_of(self));
                CallerObject remainder = make_amount(qr.item(py::int_(1)), currency_of(self));
                return py::make_tuple(quotient.pass_on(), remainder.pass_on());
              }));
  const std::pair<const char*, UnaryOp> signs[] = {
      {"__neg__", UnaryOp::kNegative}, {"__pos__", UnaryOp::kPositive}, {"__abs__", UnaryOp::kAbsolute}};
  for (auto [name, fn] : signs)
    ns[name] = special(name, Unary([fn = fn](const CallerObject& self) { return unary(self, fn).pass_on(); }));
  ns["__int__"] = special(
      "__int__", Unary([](const CallerObject& self) { return value_of(self).number(UnaryOp::kInt).pass_on(); }));
  ns["__float__"] = special(
      "__float__", Unary([](const CallerObject& self) { return value_of(self).number(UnaryOp::kFloat).pass_on(); }));
  api::Signature round_sig("Amount.__round__", {P("ndigits", py::int_(0))});
  std::string round_doc = round_sig.doc("The amount rounded to ndigits decimal places, in its currency.", true);
  ns["__round__"] = api::method_function(
      cls, api::shared(std::move(round_sig)),
      [](const CallerObject& self, api::Call& call) {
        CallerObject value = value_of(self);
        CallerObject rounded = CallerObject(builtins->round).call(value, call[0]);
        return make_amount(rounded, currency_of(self)).pass_on();
      },
      std::move(round_doc));
  for (auto [name, function] : ns) cls.attr(name) = function;
  return cls;
}

}  // namespace

py::handle amount_class() { return amount_cls; }

bool is_amount(const CallerObject& obj) { return obj.is_instance(py::handle(amount_cls)); }

CallerObject make_amount(const CallerObject& value, const CallerObject& currency) {
  // The class's __init__ is Python code.
  return CallerObject(py::handle(amount_cls)).call(value, currency);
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
    return make_amount(api::decimal(amount.value()), api::text(amount.currency())).pass_on();
  std::string code = sepa::check_currency(amount.currency());
  double v = sepa::parse_float(amount.value());
  auto* type = reinterpret_cast<PyTypeObject*>(amount_cls);
  // The new instance is of the class the caller may change (its settings,
  // its slots' descriptors): held as theirs.
  CallerObject self = check(api::private_api::allocate_instance(type));
  int places = places_of(api::attr_of(self, "decimal_places"));
  set_slot(self, "_value", api::decimal(sepa::round_value(v, places)));
  set_slot(self, "_currency", api::text(code));
  return self.pass_on();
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
  CallerObject value = api::attr_of(CallerObject(py::handle(amount_cls)), "decimal_places");
  // An int is read as it is; anything else gives its __index__, as Python's
  // conversion to a C integer asks it.
  const int places = api::to_int(value.is_int() ? value : value.number(UnaryOp::kIndex));
  version = 0;
  if (plain_meta && value.is_exactly(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)))) {
    version = api::private_api::type_version(type);  // 0 (no caching) while the tag is not valid
    cached = places;
  }
  return places;
}

sepa::Amount amount_from_py(const CallerObject& obj) {
  // Plain notation: the core reads no exponents ("1E+2" is "100").
  CallerObject value_obj = value_of(obj);
  CallerObject plain = CallerObject(builtins->format).call(value_obj, "f");
  std::string value = api::utf8(plain);
  std::string currency = currency_of(obj).str_utf8();
  return sepa::Amount::exact(value, currency, decimal_places());
}

void init_amount(py::module_& m) { api::publish(m, "Amount", build_class()); }

}  // namespace kestrum::sepa_module
