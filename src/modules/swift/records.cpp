#include "modules/swift/records.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "modules/common/convert.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/threads.hpp"

namespace kestrum::swift_module {

namespace py = pybind11;
using namespace kestrum::swift;

namespace {

// Built once and reused by every record: interned key texts and the classes.
struct Keys {
#define KEY(name) PyObject* name = PyUnicode_InternFromString(#name);
  KEY(order_reference)
  KEY(reference) KEY(bankcode) KEY(account) KEY(number) KEY(balance_open) KEY(balance_close) KEY(balance_booked)
      KEY(balance_noted) KEY(sum_credits) KEY(sum_debits) KEY(transactions) KEY(amount) KEY(currency) KEY(date)
          KEY(count) KEY(description) KEY(valuta) KEY(reversal) KEY(booking_key) KEY(booking_text) KEY(bank_reference)
              KEY(gvcode) KEY(primanota) KEY(iban) KEY(amount_original) KEY(charges) KEY(textkey) KEY(name) KEY(purpose)
                  KEY(sepa)
#undef KEY
};

const Keys& keys() {
  static Keys* k = nullptr;  // lives as long as the process
  return py_api::made_under_gil(k, [] { return std::make_unique<Keys>(); });
}

py::object steal(PyObject* o) {
  if (o == nullptr) py_api::throw_error_already_set();
  return py::reinterpret_steal<py::object>(o);
}

py::object text(TextView s) {
  // Statements are nearly always Latin-1: fill the compact form directly.
  // The bits of all characters together tell whether they fit in a byte.
  char32_t bits = 0;
  for (char32_t c : s) bits |= c;
  if (bits > 0xFF)
    return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, s.data(), static_cast<Py_ssize_t>(s.size())));
  py::object str = steal(PyUnicode_New(static_cast<Py_ssize_t>(s.size()), bits < 0x80 ? 0x7F : 0xFF));
  std::copy(s.begin(), s.end(), PyUnicode_1BYTE_DATA(str.ptr()));
  return str;
}

py::object text(const std::optional<TextView>& s) { return s ? text(*s) : py::none(); }

py::object decimal(const std::string& s) { return py_api::decimal(s); }

py::object integer(const std::string& s) { return steal(PyLong_FromString(s.c_str(), nullptr, 10)); }

py::object texts(const std::vector<TextView>& items) {
  py::object list = steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i)
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), text(items[i]).release().ptr());
  return list;
}

// Adds key: value to the dictionary.
void put(py::object& dict, PyObject* key, const py::object& value) {
  if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) py_api::throw_error_already_set();
}

void put(py::object& dict, const py::object& key, const py::object& value) { put(dict, key.ptr(), value); }

// Sized for its keys up front: records are built once and never grow.
py::object new_dict(Py_ssize_t size) { return steal(py_api::private_api::new_presized_dict(size)); }

py::object currency_amount(const std::optional<CurrencyAmount>& a) {
  if (!a) return py::none();
  const Keys& k = keys();
  py::object d = new_dict(2);
  put(d, k.currency, text(a->currency));
  put(d, k.amount, decimal(a->amount));
  return d;
}

py::object sum(const std::optional<Sum>& s) {
  if (!s) return py::none();
  const Keys& k = keys();
  py::object d = new_dict(3);
  put(d, k.count, integer(s->count));
  put(d, k.currency, text(s->currency));
  put(d, k.amount, decimal(s->amount));
  return d;
}

}  // namespace

// Builds the records of one call. Keys of the SEPA and subfield dictionaries,
// dates and the short codes of a booking (its key, text, transaction code,
// primanota, bank code) come again and again: each distinct one is made once
// per call and shared, as str and date objects are immutable. That saves an
// object per field and record, which a statement of 100k bookings feels in
// memory as much as in time.
class Builder {
 public:
  py::object statement(const Statement& s) {
    const Keys& k = keys();
    py::object d = new_dict(12);
    put(d, k.order_reference, text(s.order_reference));
    put(d, k.reference, text(s.reference));
    put(d, k.bankcode, text(s.bankcode));
    put(d, k.account, text(s.account));
    put(d, k.number, text(s.number));
    put(d, k.balance_open, balance(s.balance_open));
    put(d, k.balance_close, balance(s.balance_close));
    put(d, k.balance_booked, balance(s.balance_booked));
    put(d, k.balance_noted, balance(s.balance_noted));
    put(d, k.sum_credits, sum(s.sum_credits));
    put(d, k.sum_debits, sum(s.sum_debits));
    py::object list = steal(PyList_New(static_cast<Py_ssize_t>(s.transactions.size())));
    for (size_t i = 0; i < s.transactions.size(); ++i)
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), transaction(s.transactions[i]).release().ptr());
    put(d, k.transactions, list);
    return d;
  }

 private:
  py::object balance(const std::optional<Balance>& b) {
    if (!b) return py::none();
    const Keys& k = keys();
    py::object d = new_dict(3);
    put(d, k.amount, decimal(b->amount));
    put(d, k.currency, text(b->currency));
    put(d, k.date, date(b->date));
    return d;
  }

  py::object ordered(const OrderedTexts& items) {
    py::object d = new_dict(static_cast<Py_ssize_t>(items.items.size()));
    for (auto& [key, value] : items.items) put(d, key_text(key), text(value));
    return d;
  }

  py::object transaction(const Transaction& t) {
    const Keys& k = keys();
    py::object d = new_dict(20 + static_cast<Py_ssize_t>(t.subfields.items.size()));
    put(d, k.description, text(t.description));
    put(d, k.valuta, date(t.valuta));
    put(d, k.date, t.date ? date(*t.date) : py::none());
    put(d, k.amount, decimal(t.amount));
    put(d, k.reversal, py::bool_(t.reversal));
    put(d, k.booking_key, code(t.booking_key));
    put(d, k.booking_text, code(t.booking_text));
    put(d, k.reference, text(t.reference));
    put(d, k.bank_reference, text(t.bank_reference));
    put(d, k.gvcode, code(t.gvcode));
    put(d, k.primanota, code(t.primanota));
    put(d, k.bankcode, code(t.bankcode));
    put(d, k.account, text(t.account));
    put(d, k.iban, text(t.iban));
    put(d, k.amount_original, currency_amount(t.amount_original));
    put(d, k.charges, currency_amount(t.charges));
    put(d, k.textkey, t.textkey ? integer(*t.textkey) : py::none());
    put(d, k.name, texts(t.name));
    put(d, k.purpose, texts(t.purpose));
    for (auto& [id, value] : t.subfields.items) put(d, key_text(id), text(value));
    put(d, k.sepa, ordered(t.sepa));
    return d;
  }

  py::object key_text(TextView key);
  py::object date(const Date& d);
  py::object code(TextView s);
  py::object code(const std::optional<TextView>& s) { return s ? code(*s) : py::none(); }

  std::vector<std::pair<Text, py::object>> keys_;
  struct CachedDate {
    int key = 0;  // 0: empty
    py::object date;
  };
  std::array<CachedDate, 64> dates_;
  struct CachedCode {
    Text text;
    py::object str;  // none: empty slot
  };
  std::array<CachedCode, 256> codes_;
};

py::object Builder::key_text(TextView key) {
  for (auto& [have, object] : keys_)
    if (have == key) return object;
  py::object made = text(key);
  if (keys_.size() < 64) keys_.emplace_back(Text(key), made);
  return made;
}

// A short text from the cache of its slot; longer texts (names, references,
// purposes) are rarely repeated and made as they are.
py::object Builder::code(TextView s) {
  constexpr size_t kLongest = 24;
  if (s.size() > kLongest) return text(s);
  std::uint32_t hash = 2166136261u;
  for (char32_t c : s) hash = (hash ^ static_cast<std::uint32_t>(c)) * 16777619u;
  CachedCode& slot = codes_[hash % codes_.size()];
  if (!slot.str || slot.text != s) {
    slot.str = text(s);
    slot.text.assign(s);
  }
  return slot.str;
}

py::object Builder::date(const Date& d) {
  int key = (d.year * 13 + d.month) * 32 + d.day;
  CachedDate& slot = dates_[static_cast<size_t>(key) % dates_.size()];
  if (slot.key != key) {
    slot.date = py_api::from_date(d);
    slot.key = key;
  }
  return slot.date;
}

void prepare_records() { keys(); }

Records::Records() : builder_(std::make_unique<Builder>()) {}

Records::~Records() = default;

void Records::add(const std::vector<Statement>& statements) {
  for (const Statement& s : statements) {
    py::object record = builder_->statement(s);
    if (PyList_Append(out_.ptr(), record.ptr()) < 0) py_api::throw_error_already_set();
  }
}

}  // namespace kestrum::swift_module
