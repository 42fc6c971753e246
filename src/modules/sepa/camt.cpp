// kestrum.sepa.CAMTDocument: the camt reader as Python sees it. The core reads
// the document and builds the records; this file converts the arguments, the
// Amount class settings and the iteration's default fields once, and hands
// the core records out as SEPATransaction objects.
#include <algorithm>
#include <deque>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/module.hpp"
#include "modules/common/threads.hpp"
#include "modules/sepa/amount.hpp"
#include "modules/sepa/sepa_module.hpp"
#include "modules/sepa/transaction.hpp"
#include "sepa/camt/document.hpp"
#include "sepa/camt/entries.hpp"
#include "sepa/model/account.hpp"

namespace kestrum::sepa_module {
namespace api = kestrum::py_api;
using api::P;

namespace {

// State of a CAMTDocument instance: only the core document, which every property reads through and
// which each iteration pass is handed as its own copy of the pointer.
struct Camt {
  sepa::CAMTDocument::Ptr doc;
};

// The Amount class settings in force now: class attributes callers set,
// read as int() and str() of them answer.
sepa::AmountRule amount_rule() {
  // Read again at each call, so a change to Amount.default_currency or Amount.decimal_places
  // between construction and iteration applies to the next pass.
  api::CallerObject cls = amount_class();
  sepa::AmountRule rule;
  api::CallerObject currency = api::attr_of(cls, "default_currency");
  // A falsy currency (None or an empty str) leaves the rule's default currency untouched.
  if (currency.truth()) rule.default_currency = currency.str_utf8();
  // int() of the attribute is taken first, so a value such as 2.0 gives 2 places.
  rule.places = api::to_int(api::attr_of(cls, "decimal_places").number(api::UnaryOp::kInt));
  return rule;
}

// The texts of the construction, held while the core reads them in place:
// bytes as the caller's objects, text as its UTF-8 copy.
struct HeldInputs {
  // Holding the bytes objects keeps the buffers that the returned views point into alive; the
  // vector may reallocate freely, since the views point into each object's buffer, not into the
  // vector.
  std::vector<api::CallerObject> objects;
  // A vector could move its strings on growth, and a short string stored inline would then change
  // address under an earlier string_view.
  std::deque<std::string> texts;  // a deque: its strings never move

  // Text is converted to UTF-8 and flagged true; bytes are viewed as they are and flagged false.
  sepa::CamtInput take(const api::CallerObject& value) {
    if (value.is_str()) {
      const std::string& text = texts.emplace_back(api::utf8(value));
      return {std::string_view(text), true};
    }
    // Stored before the view is taken, so the view refers to the held object.
    objects.push_back(value);
    return {api::bytes_view(objects.back()), false};
  }
};

// None, bytes, text, a list or tuple of them, or a dict of them (its values),
// as the argument check copied them; any of them may be the caller's own
// class, whose truth, items and values may answer in Python.
std::vector<sepa::CamtInput> camt54_inputs(const api::CallerObject& value, HeldInputs& held) {
  std::vector<sepa::CamtInput> inputs;
  // An empty str, bytes, list, tuple or dict counts as None and merges nothing.
  if (value.is_none() || !value.truth()) return inputs;
  if (value.is_dict()) {
    // Only the dict's values are read; its keys are ignored, and values() may run the caller's
    // Python method.
    for (const api::CallerObject& item : value.call_method("values").to_list()) inputs.push_back(held.take(item));
  } else if (value.is_list() || value.is_tuple()) {
    for (const api::CallerObject& item : value.to_list()) inputs.push_back(held.take(item));
  } else {
    inputs.push_back(held.take(value));
  }
  return inputs;
}

// Date becomes a date, DateTime a datetime, and any other alternative None.
py::object created(const DateValue& v) {
  if (auto* d = std::get_if<Date>(&v)) return api::from_date(*d);
  if (auto* dt = std::get_if<DateTime>(&v)) return api::from_datetime(*dt);
  return py::none();
}

// --- default fields of an iteration -----------------------------------------

// The keyword values are the caller's objects: their classes are read as
// they are, their items asked of them.

[[noreturn]] void unsupported(std::string_view key, const api::CallerObject& value) {
  // For example, an int given for field 'name' reads: unsupported value for field 'name' of type
  // int.
  throw TypeError("unsupported value for field '" + std::string(key) + "' of type " + api::type_name_of(value));
}

// None gives an empty Text; a str is stored through t.keep, and the Text returned by keep is what
// the field holds.
sepa::Text text_value(sepa::Transaction& t, std::string_view key, const api::CallerObject& v) {
  if (v.is_none()) return {};
  if (!v.is_str()) unsupported(key, v);
  return t.keep(api::utf8(v));
}

// A tuple or list of texts; none stays none (address lines), or reads as
// the empty text (purpose lines).
sepa::TextList lines_value(sepa::Transaction& t, std::string_view key, const api::CallerObject& v, bool none_is_empty) {
  // A single str is rejected here rather than taken as a sequence of lines.
  if (!v.is_tuple() && !v.is_list()) unsupported(key, v);
  std::vector<sepa::Text> lines;
  for (const api::CallerObject& item : v.to_list()) {
    sepa::Text line = text_value(t, key, item);
    // A None item in purpose lines becomes a kept empty text, so ("a", None) reads as ("a", "");
    // address lines keep it as an empty Text.
    lines.push_back(!line && none_is_empty ? t.keep("") : line);
  }
  // All items are checked before t.lines is asked for storage, and the span is sized to exactly
  // the collected count.
  std::span<sepa::Text> out = t.lines(lines.size());
  std::copy(lines.begin(), lines.end(), out.begin());
  return out;
}

// Only a tuple of exactly two items is taken; a list or a tuple of any other length fails.
std::optional<sepa::TextPair> pair_value(sepa::Transaction& t, std::string_view key, const api::CallerObject& v) {
  if (v.is_none()) return std::nullopt;
  if (!v.is_tuple()) unsupported(key, v);
  std::vector<api::CallerObject> items = v.to_list();
  if (items.size() != 2) unsupported(key, v);
  return sepa::TextPair{text_value(t, key, items[0]), text_value(t, key, items[1])};
}

// None gives the empty classification, a str a single code, and a tuple of exactly four texts its
// parts; a three-item tuple fails.
sepa::Classification classification_value(sepa::Transaction& t, std::string_view key, const api::CallerObject& v) {
  if (v.is_none()) return {};
  if (v.is_str()) return t.keep(api::utf8(v));
  if (!v.is_tuple()) unsupported(key, v);
  std::vector<api::CallerObject> items = v.to_list();
  if (items.size() != 4) unsupported(key, v);
  std::array<sepa::Text, 4> parts;
  for (size_t i = 0; i < 4; ++i) parts[i] = text_value(t, key, items[i]);
  return parts;
}

std::optional<Date> date_value(std::string_view key, const api::CallerObject& v) {
  if (v.is_none()) return std::nullopt;
  if (!api::is_date(v)) unsupported(key, v);
  return api::to_date(v);
}

// A keyword's value into its field of `t`, by the kind of value the field holds.
void assign(sepa::Transaction& t, sepa::Text sepa::Transaction::*field, std::string_view key,
            const api::CallerObject& v) {
  // The overload is chosen by the member pointer's type, which set_field takes from the field's
  // descriptor.
  t.*field = text_value(t, key, v);
}
void assign(sepa::Transaction& t, std::shared_ptr<sepa::Account> sepa::Transaction::*field, std::string_view key,
            const api::CallerObject& v) {
  // Looked up once, at the first Account keyword.
  static const py::handle account_type = py::type::of<sepa::Account>();  // registered for the process
  if (v.is_none()) {
    t.*field = nullptr;
    return;
  }
  if (!v.is_of(account_type)) unsupported(key, v);
  // The record shares ownership of the Account with its Python wrapper.
  t.*field = v.shared<sepa::Account>();
}
void assign(sepa::Transaction& t, sepa::TextList sepa::Transaction::*field, std::string_view key,
            const api::CallerObject& v) {
  // purpose is the one list field in which None items read as empty text.
  t.*field = lines_value(t, key, v, field == &sepa::Transaction::purpose);
}
void assign(sepa::Transaction& t, std::optional<sepa::Amount> sepa::Transaction::*field, std::string_view key,
            const api::CallerObject& v) {
  // An Amount is taken through amount_from_py, which keeps its exact Decimal text; any other
  // non-None value fails.
  if (v.is_none())
    (t.*field).reset();
  else if (is_amount(v))
    t.*field = amount_from_py(v);
  else
    unsupported(key, v);
}
void assign(sepa::Transaction& t, std::optional<Date> sepa::Transaction::*field, std::string_view key,
            const api::CallerObject& v) {
  t.*field = date_value(key, v);
}
void assign(sepa::Transaction& t, std::optional<bool> sepa::Transaction::*field, std::string_view key,
            const api::CallerObject& v) {
  // Only a real bool is accepted: 0 or 1 as int fails.
  if (v.is_none())
    (t.*field).reset();
  else if (v.is_bool())
    t.*field = v.is_true_object();
  else
    unsupported(key, v);
}
void assign(sepa::Transaction& t, sepa::Classification sepa::Transaction::*field, std::string_view key,
            const api::CallerObject& v) {
  t.*field = classification_value(t, key, v);
}
void assign(sepa::Transaction& t, std::optional<sepa::TextPair> sepa::Transaction::*field, std::string_view key,
            const api::CallerObject& v) {
  t.*field = pair_value(t, key, v);
}
// The batch flag and iterator: every record gives its own, so the keyword
// would be given twice.
void assign(sepa::Transaction&, bool sepa::Transaction::*, std::string_view key, const api::CallerObject&) {
  // Same wording as Python's own error for a keyword given twice.
  throw TypeError("got multiple values for keyword argument '" + std::string(key) + "'");
}
void assign(sepa::Transaction&, std::shared_ptr<const sepa::BatchIterator> sepa::Transaction::*, std::string_view key,
            const api::CallerObject&) {
  throw TypeError("got multiple values for keyword argument '" + std::string(key) + "'");
}

void set_field(sepa::Transaction& t, const std::string& key, const api::CallerObject& v) {
  // The descriptor's member variant holds one pointer-to-member; visit calls the assign overload
  // for its type.
  std::visit([&](auto member) { assign(t, member, key, v); }, sepa::Transaction::field(key).member);
}

// One pass of the document's iteration. A keyword that no record can take
// fails at the first record, as the record creation would.
sepa::BatchPass start_pass(const Camt& self, const api::Call& call) {
  // The keywords fill a fresh record that the pass uses as the defaults of every record it yields.
  sepa::TransactionPtr keywords = sepa::new_record();
  std::exception_ptr error;
  for (const auto& [key, value] : call.kwargs) {
    // Only the first kestrum::Error is kept; the remaining keywords are still assigned, and any
    // other exception propagates at once.
    try {
      set_field(*keywords, api::utf8(key), value);
    } catch (const kestrum::Error&) {
      if (!error) error = std::current_exception();
    }
  }
  // The rule is read when the pass starts, so every record of one pass uses the same settings.
  auto pass = std::make_shared<sepa::EntryPass>(self.doc, std::move(keywords), amount_rule());
  // The error is held back until a record exists: a document with no entries iterates empty
  // without raising. exchange clears it, so it is raised once, at the first record.
  return [pass, error]() mutable -> sepa::TransactionPtr {
    sepa::TransactionPtr record = pass->next();
    if (record && error) std::rethrow_exception(std::exchange(error, nullptr));
    return record;
  };
}

// --- the class ----------------------------------------------------------------

const char* const kClassDoc =
    "\n    CAMTDocument class\n\n"
    "    Parses a camt.052, camt.053 or camt.054 document. An instance can be\n"
    "    treated as an iterable over its transactions, each represented as an\n"
    "    instance of type :class:`SEPATransaction`.\n\n"
    "    Note: If orders were submitted in batch mode, there are three\n"
    "    methods to resolve the underlying transactions. Use (A) and (C)\n"
    "    conjointly with (B) when the bank uses them:\n\n"
    "    (A) directly within the camt.052 or camt.053 document,\n"
    "    (B) within a separate camt.054 document (the way most banks use),\n"
    "    (C) by a reference to the originally transferred PAIN message.\n    ";

// Docstring of __init__; the parameter names match the Signature below.
const char* const kInitDoc =
    "\n        Initializes the CAMTDocument.\n\n"
    "        :param xml: The XML string of a camt document to be parsed\n"
    "            (either camt.052, camt.053 or camt.054).\n"
    "        :param camt54: In case of a camt.052 or camt.053 document an\n"
    "            additional camt.054 document or a sequence of such documents\n"
    "            can be passed, which are automatically merged with the\n"
    "            corresponding batch transactions.\n        ";

// One read-only property. A captureless lambda converts to the plain function pointer.
struct Property {
  const char* name;
  py::object (*get)(const sepa::CAMTDocument&);
  const char* doc;
};

// Optional texts and balances give None when absent; type always gives a str, and the dates go
// through from_date without a None check.
const Property kProperties[] = {
    {"type", [](const sepa::CAMTDocument& d) -> py::object { return api::text(d.type()); },
     "The CAMT type, eg. *camt.053.001.02* (read-only)."},
    {"message_id", [](const sepa::CAMTDocument& d) { return api::text_or_none(d.message_id()); },
     "The message id (read-only)."},
    {"created", [](const sepa::CAMTDocument& d) { return created(d.created()); }, "The date of creation (read-only)."},
    {"reference_id", [](const sepa::CAMTDocument& d) { return api::text_or_none(d.reference_id()); },
     "A unique reference number (read-only)."},
    {"sequence_id", [](const sepa::CAMTDocument& d) { return api::text_or_none(d.sequence_id()); },
     "The statement sequence number (read-only)."},
    {"info", [](const sepa::CAMTDocument& d) { return api::text_or_none(d.info()); },
     "Some info text about the document (read-only)."},
    {"iban", [](const sepa::CAMTDocument& d) { return api::text_or_none(d.iban()); }, "The local IBAN (read-only)."},
    {"bic", [](const sepa::CAMTDocument& d) { return api::text_or_none(d.bic()); }, "The local BIC (read-only)."},
    {"name", [](const sepa::CAMTDocument& d) { return api::text_or_none(d.name()); },
     "The name of the account holder (read-only)."},
    {"currency", [](const sepa::CAMTDocument& d) { return api::text_or_none(d.currency()); },
     "The currency of the account (read-only)."},
    {"date_from", [](const sepa::CAMTDocument& d) { return api::from_date(d.date_from()); },
     "The start date (read-only)."},
    {"date_to", [](const sepa::CAMTDocument& d) { return api::from_date(d.date_to()); }, "The end date (read-only)."},
    {"balance_open",
     [](const sepa::CAMTDocument& d) { return d.balance_open() ? amount_to_py(*d.balance_open()) : py::none(); },
     "The opening balance of type :class:`Amount` (read-only)."},
    {"balance_close",
     [](const sepa::CAMTDocument& d) { return d.balance_close() ? amount_to_py(*d.balance_close()) : py::none(); },
     "The closing balance of type :class:`Amount` (read-only)."},
};

}  // namespace

void init_camt(py::module_& m) {
  py::class_<Camt> cls(m, "CAMTDocument", kClassDoc);

  // camt54 defaults to None, which camt54_inputs reads as nothing to merge.
  api::Signature init("CAMTDocument", {P("xml"), P("camt54", py::none())});
  // Either bytes or str is accepted for a document text.
  api::Spec text_or_bytes{api::cls(api::t_bytes()), api::cls(api::t_str())};
  init.accepts("xml", text_or_bytes);
  // camt54 also accepts a list, tuple or dict whose items are bytes or str.
  init.accepts("camt54", {api::cls(api::t_bytes()), api::cls(api::t_str()),
                          api::containers({{py::reinterpret_borrow<py::object>(api::t_list()), text_or_bytes},
                                           {py::reinterpret_borrow<py::object>(api::t_tuple()), text_or_bytes},
                                           {py::reinterpret_borrow<py::object>(api::t_dict()), text_or_bytes}})});
  api::def_init(
      cls, api::shared(std::move(init)),
      [](api::Call& c) {
        // The texts are read in place without the GIL.
        HeldInputs held;
        // held lives until the body returns, which covers the read done without the GIL, so every
        // view stays valid while the core reads it.
        sepa::CamtInput input = held.take(c[0]);
        std::vector<sepa::CamtInput> merged = camt54_inputs(c[1], held);
        // Read while the GIL is still held, since it reads Python class attributes.
        sepa::AmountRule rule = amount_rule();
        return std::make_unique<Camt>(
            Camt{api::without_gil([&] { return sepa::CAMTDocument::read(input, merged, rule); })});
      },
      kInitDoc);

  // Each getter is captured by value; the table outlives the module anyway.
  for (const Property& p : kProperties)
    api::def_readonly<Camt>(cls, p.name, [get = p.get](const Camt& self) { return get(*self.doc); }, p.doc);

  // The length is the core document's size, not a count taken by iterating.
  api::def_special<Camt>(cls, "__len__", [](const Camt& self) { return py::int_(self.doc->size()); });
  // True also without entries.
  api::def_special<Camt>(cls, "__bool__", [](const Camt&) { return py::bool_(true); });
  // Each call starts a new pass over the document with its own keywords, so two iterations are
  // independent and both start at the first entry.
  api::def_method<Camt>(
      cls, api::Signature("CAMTDocument.__iter__", {}, "", "_txbase"),
      [](Camt& self, api::Call& c) { return to_python_iterator(start_pass(self, c)); },
      "Iterates over the entries of the document, each a :class:`SEPATransaction`.");
  // Publishes the class object the py::class_ registered as a module attribute.
  api::publish(m, "CAMTDocument", m.attr("CAMTDocument"));
}

}  // namespace kestrum::sepa_module
