// SEPATransaction (public) and SEPATransactionList (internal) as Python sees
// them. Both share their core objects; properties convert on each read.
//
// A record has at most one Python object at a time, found through the
// record itself (Transaction::wrapper) rather than pybind11's process-wide
// instance registry: a record handed out again (from its block, from
// add_transaction) is the same object while the caller holds it, as a
// registered one would be, and holding 100k of them costs no table.
#include "modules/sepa/transaction.hpp"

#include <memory>
#include <utility>

#include "core/errors.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/fast_property.hpp"
#include "modules/common/module.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/slots.hpp"
#include "modules/common/threads.hpp"
#include "modules/sepa/amount.hpp"
#include "modules/sepa/sepa_module.hpp"
#include "sepa/model/account.hpp"

namespace kestrum::sepa_module {
namespace api = kestrum::py_api;
using sepa::Transaction;
using sepa::TransactionList;
using sepa::TransactionPtr;

namespace {

// Account and Amount are bound in account.cpp and amount.cpp: an Account is
// held by shared_ptr, so a record's account converts to the one Python
// object of that account; an Amount is made from its exact value text.
py::handle published_amount_class() {
  static py::object* cls = nullptr;  // lives as long as the process
  return api::made_under_gil(
      cls, [] { return std::make_unique<py::object>(api::import_or_park("kestrum.sepa").attr("Amount")); });
}

py::object& builtin_iter() {
  static py::object* iter = nullptr;  // lives as long as the process
  return api::made_under_gil(
      iter, [] { return std::make_unique<py::object>(api::import_or_park("builtins").attr("iter")); });
}

py::object account_to_python(std::shared_ptr<sepa::Account> account) {
  return account ? py::cast(std::move(account)) : py::none();
}

py::object amount_to_python(const sepa::Amount& amount) {
  if (published_amount_class().is(amount_class())) return amount_to_py(amount);
  // The class's __init__ is Python code.
  return api::call_or_park(published_amount_class(),
                           py::make_tuple(api::decimal(amount.value()), api::text(amount.currency())));
}

// Lines as a tuple; a line that is none stays None (address lines).
py::tuple text_tuple(sepa::TextList lines) {
  py::tuple t(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) t[i] = api::text_or_none(lines[i]);
  return t;
}

py::object text_pair(const std::optional<sepa::TextPair>& p) {
  if (!p) return py::none();
  return py::make_tuple(api::text_or_none(p->first), api::text_or_none(p->second));
}

py::object classification(const sepa::Classification& c) {
  if (auto* s = std::get_if<sepa::Text>(&c)) return api::text_or_none(*s);
  if (auto* a = std::get_if<std::array<sepa::Text, 4>>(&c))
    return py::make_tuple(api::text_or_none((*a)[0]), api::text_or_none((*a)[1]), api::text_or_none((*a)[2]),
                          api::text_or_none((*a)[3]));
  return py::none();
}

const char* const kTransactionDoc =
    "\n    SEPATransaction class\n\n"
    "    This class cannot be instantiated directly. An instance is returned\n"
    "    by the method :func:`add_transaction` of a SEPA document instance\n"
    "    or by the iterator of a :class:`CAMTDocument` instance.\n\n"
    "    If it is a batch of other transactions, the instance can be treated\n"
    "    as an iterable over all underlying transactions.\n    ";

// A field's value as Python sees it, by the kind of value.
py::object field_value(const sepa::Text& v) { return api::text_or_none(v); }
py::object field_value(const sepa::TextList& v) { return text_tuple(v); }
py::object field_value(const std::optional<sepa::Amount>& v) { return v ? amount_to_python(*v) : py::none(); }
py::object field_value(const std::optional<Date>& v) { return api::from_date(v); }
py::object field_value(const std::optional<bool>& v) { return v ? py::object(py::bool_(*v)) : py::none(); }
py::object field_value(const sepa::Classification& v) { return classification(v); }
py::object field_value(const std::optional<sepa::TextPair>& v) { return text_pair(v); }
py::object field_value(bool v) { return py::bool_(v); }

// The getter of field I of the table: a plain function per field, as the
// fast properties take.
template <size_t I>
py::object get_field(const Transaction& t) {
  constexpr sepa::FieldMember member = sepa::kTransactionFields[I].member;
  return field_value(t.*std::get<member.index()>(member));
}

// The read-only properties of the fields that have one, in field order.
template <size_t... I>
void bind_field_properties(py::class_<Transaction, TransactionPtr>& cls, std::index_sequence<I...>) {
  auto bind = [&]<size_t K>(std::integral_constant<size_t, K>) {
    constexpr const sepa::TransactionField& f = sepa::kTransactionFields[K];
    if constexpr (f.property != nullptr) api::fast_property(cls, f.property, &get_field<K>, f.doc);
  };
  (bind(std::integral_constant<size_t, I>{}), ...);
}

py::handle transaction_class;

// The record's Python object goes: the record forgets it.
void forget_wrapper(Transaction& t, PyObject* self) {
  if (t.wrapper == self) t.wrapper = nullptr;
}

// The records of a block by position, to the end as it stands at each
// step: lines added to the block while it is iterated are yielded too, as
// a Python list yields items appended during its iteration.
// Once at the end, it stays there, as a list iterator does.
struct BlockPosition {
  sepa::TransactionListPtr list;
  std::size_t at = 0;
  mutable bool ended = false;
  py::object operator*() const { return to_python(list->transactions()[at]); }
  BlockPosition& operator++() {
    ++at;
    return *this;
  }
};
struct BlockEnd {};
bool operator==(const BlockPosition& p, BlockEnd) {
  if (p.at >= p.list->count()) p.ended = true;
  return p.ended;
}

void bind_transaction(py::module_& m) {
  py::class_<Transaction, TransactionPtr> cls(m, "SEPATransaction", kTransactionDoc);
  transaction_class = cls;
  api::private_api::before_dealloc<Transaction, &forget_wrapper>();
  auto create = std::make_shared<api::Signature>("SEPATransaction", std::vector<api::Param>{}, "args", "kwargs");
  // The creation token is private to the library, so no caller holds it:
  // every call from Python is refused.
  cls.def(py::init([create](const py::args& a, const py::kwargs& k) -> TransactionPtr {
            create->bind(a, k);
            throw RuntimeError("class SEPATransaction cannot be instantiated directly");
          }),
          create->init_doc("Refused: instances are made by the library only.").c_str());

  bind_field_properties(cls, std::make_index_sequence<std::size(sepa::kTransactionFields)>{});

  api::def_method<Transaction>(
      cls, api::Signature("SEPATransaction.get_account", {}),
      [](Transaction& t, api::Call&) { return account_to_python(t.get_account()); },
      "Returns an :class:`Account` instance of the remote account.");
  auto truth = [](const Transaction&) { return true; };  // also a batch of length 0
  cls.def("__bool__", truth, py::doc(api::slot_doc("__bool__")));
  cls.def("__nonzero__", truth, py::doc(api::slot_doc("__nonzero__")));
  cls.def(
      "__iter__", [](const Transaction& t) { return to_python_iterator(t.details()); },
      py::doc(api::slot_doc("__iter__")));
  cls.def(
      "__len__", [](const Transaction& t) { return t.size(); }, py::doc(api::slot_doc("__len__")));
}

void bind_transaction_list(py::module_& m) {
  py::class_<TransactionList, sepa::TransactionListPtr> cls(m, "SEPATransactionList");
  auto init = std::make_shared<api::Signature>(
      "SEPATransactionList", std::vector<api::Param>{api::P("kref"), api::P("due_date"), api::P("modality")});
  cls.def(py::init([init](const py::args& a, const py::kwargs& k) {
            api::Call c = init->bind(a, k);
            return std::make_shared<TransactionList>(api::utf8(c[0]), api::to_date(c[1]), api::utf8(c[2]));
          }),
          init->init_doc().c_str());
  cls.def_property_readonly("kref", [](const TransactionList& l) { return api::text(l.kref()); });
  cls.def_property_readonly("due_date", [](const TransactionList& l) { return api::from_date(l.due_date()); });
  cls.def_property_readonly("modality", [](const TransactionList& l) { return api::text(l.modality()); });
  cls.def(
      "__iter__", [](const sepa::TransactionListPtr& l) { return py::make_iterator(BlockPosition{l}, BlockEnd{}); },
      py::doc(api::slot_doc("__iter__")));
  cls.def("__len__", &TransactionList::count, py::doc(api::slot_doc("__len__")));
  auto truth = [](const TransactionList&) { return true; };  // also when empty
  cls.def("__bool__", truth, py::doc(api::slot_doc("__bool__")));
  cls.def("__nonzero__", truth, py::doc(api::slot_doc("__nonzero__")));
  api::def_method<TransactionList>(cls, api::Signature("SEPATransactionList.add", {api::P("transaction")}),
                                   [](TransactionList& l, api::Call& c) {
                                     if (!py::isinstance<Transaction>(c[0]))
                                       throw TypeError("transaction must be of type 'SEPATransaction'");
                                     l.add(c[0].cast<TransactionPtr>());
                                     return py::none();
                                   });
  api::def_method<TransactionList>(cls, api::Signature("SEPATransactionList.count", {}),
                                   [](TransactionList& l, api::Call&) { return py::int_(l.count()); });
  // The sum is made by Amount's own addition, starting from the integer 0,
  // so an empty block totals 0 and mixed currencies fail as Amount says.
  api::def_method<TransactionList>(cls, api::Signature("SEPATransactionList.total", {}),
                                   [](TransactionList& l, api::Call&) {
                                     py::list amounts;
                                     for (const TransactionPtr& t : l) amounts.append(amount_to_python(*t->amount));
                                     py::object sum = py::int_(0);
                                     for (py::handle a : amounts) sum = sum + py::reinterpret_borrow<py::object>(a);
                                     return sum;
                                   });
  // Internal: instances reach callers only. Once it is no module attribute,
  // nothing but its instances would hold the class, so keep it for the life
  // of the process.
  cls.inc_ref();
  py::delattr(m, "SEPATransactionList");
}

}  // namespace

py::object to_python(TransactionPtr record) {
  record->check();
  if (record->wrapper) return py::reinterpret_borrow<py::object>(static_cast<PyObject*>(record->wrapper));
  Transaction* made = record.get();
  py::object self = api::private_api::unregistered_instance(transaction_class, std::move(record));
  made->wrapper = self.ptr();
  return self;
}

// iter(next, None): the pass ends by returning None, so the end of a pass
// costs no exception on either side of the boundary.
py::object to_python_iterator(sepa::BatchPass pass) {
  py::object& iter = builtin_iter();
  py::cpp_function next([pass = std::move(pass)]() -> py::object {
    TransactionPtr record = pass();
    return record ? to_python(std::move(record)) : py::none();
  });
  return iter(next, py::none());
}

py::object to_python(sepa::TransactionListPtr list) { return py::cast(std::move(list)); }

void init_transaction(py::module_& m) {
  // Made now, after Amount, so that no call imports.
  published_amount_class();
  builtin_iter();
  bind_transaction(m);
  api::publish(m, "SEPATransaction", m.attr("SEPATransaction"));
  bind_transaction_list(m);
}

}  // namespace kestrum::sepa_module
