// kestrum.sepa.CAMTDocument: the camt reader as Python sees it. The core reads
// the document and builds the records; this file converts the arguments, the
// Amount class settings and the iteration's default fields once, and hands
// the core records out as SEPATransaction objects.
#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/module.hpp"
#include "modules/common/slots.hpp"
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

struct Camt {
  sepa::CAMTDocument::Ptr doc;
};

// The Amount class settings in force now.
sepa::AmountRule amount_rule() {
  py::handle cls = amount_class();
  sepa::AmountRule rule;
  py::object currency = cls.attr("default_currency");
  if (py::bool_(currency)) rule.default_currency = api::utf8(py::str(currency));
  rule.places = py::int_(cls.attr("decimal_places")).cast<int>();
  return rule;
}

// A view of the caller's object, which outlives the construction: str keeps
// its UTF-8 form cached, bytes are read in place.
sepa::CamtInput camt_input(py::handle value) {
  Py_ssize_t size = 0;
  if (PyUnicode_Check(value.ptr())) {
    const char* utf8 = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!utf8) throw py::error_already_set();
    return {std::string_view(utf8, static_cast<size_t>(size)), true};
  }
  char* data = nullptr;
  if (PyBytes_AsStringAndSize(value.ptr(), &data, &size) < 0) throw py::error_already_set();
  return {std::string_view(data, static_cast<size_t>(size)), false};
}

// None, bytes, text, a list or tuple of them, or a dict of them (its values).
// Each text read is also appended to `held`, which keeps it alive while the
// core reads it in place, whatever another thread does to the container.
std::vector<sepa::CamtInput> camt54_inputs(py::handle value, py::list& held) {
  std::vector<sepa::CamtInput> inputs;
  auto take = [&](py::handle item) {
    held.append(item);
    inputs.push_back(camt_input(item));
  };
  // The caller's own container class may answer in Python.
  if (value.is_none() || !api::truth_of(value)) return inputs;
  if (PyDict_Check(value.ptr())) {
    for (auto item : py::reinterpret_borrow<py::dict>(value)) take(item.second);
  } else if (PyList_Check(value.ptr()) || PyTuple_Check(value.ptr())) {
    for (py::handle item : api::list_of(value)) take(item);
  } else {
    take(value);
  }
  return inputs;
}

py::object created(const DateValue& v) {
  if (auto* d = std::get_if<Date>(&v)) return api::from_date(*d);
  if (auto* dt = std::get_if<DateTime>(&v)) return api::from_datetime(*dt);
  return py::none();
}

// --- default fields of an iteration -----------------------------------------

[[noreturn]] void unsupported(std::string_view key, py::handle value) {
  throw TypeError("unsupported value for field '" + std::string(key) + "' of type " + api::type_name_of(value));
}

sepa::Text text_value(sepa::Transaction& t, std::string_view key, py::handle v) {
  if (v.is_none()) return {};
  if (!PyUnicode_Check(v.ptr())) unsupported(key, v);
  return t.keep(api::utf8(v));
}

// A tuple or list of texts; none stays none (address lines), or reads as
// the empty text (purpose lines).
sepa::TextList lines_value(sepa::Transaction& t, std::string_view key, py::handle v, bool none_is_empty) {
  if (!PyTuple_Check(v.ptr()) && !PyList_Check(v.ptr())) unsupported(key, v);
  py::list items = api::list_of(v);  // the caller's own sequence class may answer in Python
  std::vector<sepa::Text> lines;
  for (py::handle item : items) {
    sepa::Text line = text_value(t, key, item);
    lines.push_back(!line && none_is_empty ? t.keep("") : line);
  }
  std::span<sepa::Text> out = t.lines(lines.size());
  std::copy(lines.begin(), lines.end(), out.begin());
  return out;
}

std::optional<sepa::TextPair> pair_value(sepa::Transaction& t, std::string_view key, py::handle v) {
  if (v.is_none()) return std::nullopt;
  if (!PyTuple_Check(v.ptr())) unsupported(key, v);
  py::list items = api::list_of(v);
  if (items.size() != 2) unsupported(key, v);
  return sepa::TextPair{text_value(t, key, items[0]), text_value(t, key, items[1])};
}

sepa::Classification classification_value(sepa::Transaction& t, std::string_view key, py::handle v) {
  if (v.is_none()) return {};
  if (PyUnicode_Check(v.ptr())) return t.keep(api::utf8(v));
  if (!PyTuple_Check(v.ptr())) unsupported(key, v);
  py::list items = api::list_of(v);
  if (items.size() != 4) unsupported(key, v);
  std::array<sepa::Text, 4> parts;
  for (size_t i = 0; i < 4; ++i) parts[i] = text_value(t, key, items[i]);
  return parts;
}

std::optional<Date> date_value(std::string_view key, py::handle v) {
  if (v.is_none()) return std::nullopt;
  if (!api::is_date(v)) unsupported(key, v);
  return api::to_date(v);
}

// A keyword's value into its field of `t`, by the kind of value the field holds.
void assign(sepa::Transaction& t, sepa::Text sepa::Transaction::*field, std::string_view key, py::handle v) {
  t.*field = text_value(t, key, v);
}
void assign(sepa::Transaction& t, std::shared_ptr<sepa::Account> sepa::Transaction::*field, std::string_view key,
            py::handle v) {
  if (!v.is_none() && !py::isinstance<sepa::Account>(v)) unsupported(key, v);
  t.*field = v.is_none() ? nullptr : v.cast<std::shared_ptr<sepa::Account>>();
}
void assign(sepa::Transaction& t, sepa::TextList sepa::Transaction::*field, std::string_view key, py::handle v) {
  t.*field = lines_value(t, key, v, field == &sepa::Transaction::purpose);
}
void assign(sepa::Transaction& t, std::optional<sepa::Amount> sepa::Transaction::*field, std::string_view key,
            py::handle v) {
  if (v.is_none())
    (t.*field).reset();
  else if (is_amount(v))
    t.*field = amount_from_py(v);
  else
    unsupported(key, v);
}
void assign(sepa::Transaction& t, std::optional<Date> sepa::Transaction::*field, std::string_view key, py::handle v) {
  t.*field = date_value(key, v);
}
void assign(sepa::Transaction& t, std::optional<bool> sepa::Transaction::*field, std::string_view key, py::handle v) {
  if (v.is_none())
    (t.*field).reset();
  else if (PyBool_Check(v.ptr()))
    t.*field = v.cast<bool>();
  else
    unsupported(key, v);
}
void assign(sepa::Transaction& t, sepa::Classification sepa::Transaction::*field, std::string_view key, py::handle v) {
  t.*field = classification_value(t, key, v);
}
void assign(sepa::Transaction& t, std::optional<sepa::TextPair> sepa::Transaction::*field, std::string_view key,
            py::handle v) {
  t.*field = pair_value(t, key, v);
}
// The batch flag and iterator: every record gives its own, so the keyword
// would be given twice.
void assign(sepa::Transaction&, bool sepa::Transaction::*, std::string_view key, py::handle) {
  throw TypeError("got multiple values for keyword argument '" + std::string(key) + "'");
}
void assign(sepa::Transaction&, std::shared_ptr<const sepa::BatchIterator> sepa::Transaction::*, std::string_view key,
            py::handle) {
  throw TypeError("got multiple values for keyword argument '" + std::string(key) + "'");
}

void set_field(sepa::Transaction& t, const std::string& key, py::handle v) {
  std::visit([&](auto member) { assign(t, member, key, v); }, sepa::Transaction::field(key).member);
}

// One pass of the document's iteration. A keyword that no record can take
// fails at the first record, as the record creation would.
sepa::BatchPass start_pass(const Camt& self, const py::dict& txbase) {
  sepa::TransactionPtr keywords = sepa::new_record();
  std::exception_ptr error;
  for (auto item : txbase) {
    try {
      set_field(*keywords, api::utf8(item.first), item.second);
    } catch (const kestrum::Error&) {
      if (!error) error = std::current_exception();
    }
  }
  auto pass = std::make_shared<sepa::EntryPass>(self.doc, std::move(keywords), amount_rule());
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

const char* const kInitDoc =
    "\n        Initializes the CAMTDocument.\n\n"
    "        :param xml: The XML string of a camt document to be parsed\n"
    "            (either camt.052, camt.053 or camt.054).\n"
    "        :param camt54: In case of a camt.052 or camt.053 document an\n"
    "            additional camt.054 document or a sequence of such documents\n"
    "            can be passed, which are automatically merged with the\n"
    "            corresponding batch transactions.\n        ";

struct Property {
  const char* name;
  py::object (*get)(const sepa::CAMTDocument&);
  const char* doc;
};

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

  auto init =
      std::make_shared<api::Signature>("CAMTDocument", std::vector<api::Param>{P("xml"), P("camt54", py::none())});
  api::Spec text_or_bytes{api::cls(api::t_bytes()), api::cls(api::t_str())};
  init->accepts("xml", text_or_bytes);
  init->accepts("camt54", {api::cls(api::t_bytes()), api::cls(api::t_str()),
                           api::containers({{py::reinterpret_borrow<py::object>(api::t_list()), text_or_bytes},
                                            {py::reinterpret_borrow<py::object>(api::t_tuple()), text_or_bytes},
                                            {py::reinterpret_borrow<py::object>(api::t_dict()), text_or_bytes}})});
  cls.def(py::init([init](const py::args& a, const py::kwargs& k) {
            api::Call c = init->bind(a, k);
            // The texts are read in place without the GIL.
            py::list held;
            sepa::CamtInput input = camt_input(c[0]);
            std::vector<sepa::CamtInput> merged = camt54_inputs(c[1], held);
            sepa::AmountRule rule = amount_rule();
            return Camt{api::without_gil([&] { return sepa::CAMTDocument::read(input, merged, rule); })};
          }),
          py::doc(init->init_doc(kInitDoc).c_str()));

  for (const Property& p : kProperties)
    cls.def_property_readonly(
        p.name, [get = p.get](const Camt& self) { return get(*self.doc); }, p.doc);

  cls.def(
      "__len__", [](const Camt& self) { return self.doc->size(); }, py::doc(api::slot_doc("__len__")));
  // True also without entries.
  cls.def(
      "__bool__", [](const Camt&) { return true; }, py::doc(api::slot_doc("__bool__")));
  auto iter = std::make_shared<api::Signature>("CAMTDocument.__iter__", std::vector<api::Param>{}, "", "_txbase");
  iter->bound_to_self();
  cls.def(
      "__iter__",
      [iter](const Camt& self, const py::args& a, const py::kwargs& k) {
        api::Call c = iter->bind(a, k);
        return to_python_iterator(start_pass(self, c.kwargs));
      },
      py::doc(iter->doc("Iterates over the entries of the document, each a :class:`SEPATransaction`.", true).c_str()));
  api::publish(m, "CAMTDocument", m.attr("CAMTDocument"));
}

}  // namespace kestrum::sepa_module
