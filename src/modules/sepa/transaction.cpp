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
#include <string>
#include <utility>
#include <vector>

#include "core/errors.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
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

py::object account_to_python(std::shared_ptr<sepa::Account> account) {
  return account ? py::cast(std::move(account)) : py::none();
}

py::object amount_to_python(const sepa::Amount& amount) {
  if (published_amount_class().is(amount_class())) return amount_to_py(amount);
  // The class's __init__ is Python code.
  return api::call_or_park(published_amount_class(),
                           py::make_tuple(api::decimal(amount.value()), api::text(amount.currency())))
      .pass_on();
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

// --- iteration ----------------------------------------------------------------

// One pass of an iteration, as the Python object the iterator's callable is
// bound to. Every pass shares the one function `next_record`: a builtin per
// pass would be made (and kept) anew for every loop.
struct PassHolder {
  sepa::BatchPass pass;
};

py::handle pass_class;
py::handle next_function;  // lives as long as the process

// The pass's next record, or None at its end, which ends the iterator.
py::object next_record(const api::CallerObject& self, api::Call&) {
  TransactionPtr record = self.as<PassHolder>().pass();
  return record ? to_python(std::move(record)) : py::none();
}

void bind_pass(py::module_& m) {
  py::class_<PassHolder, std::shared_ptr<PassHolder>> cls(m, "_BatchPass");
  pass_class = cls;
  auto sig = api::shared(std::move(api::Signature("_BatchPass.next", {}).bound_to_self()));
  std::string doc = sig->doc("The next record of the pass, or None at its end.", true);
  next_function = api::fast_method_function(cls, sig, &next_record, std::move(doc)).release();
  // Kept for the life of the process, as the iterators made of it may be.
  cls.inc_ref();
  unpublish(m, "_BatchPass");
}

// The records of a block by position, to the end as it stands at each
// step: lines added to the block while it is iterated are yielded too, as
// a Python list yields items appended during its iteration. The iterator
// stays at its end once there, as a list iterator does.
sepa::BatchPass block_pass(sepa::TransactionListPtr list) {
  return [list = std::move(list), at = std::size_t{0}]() mutable -> TransactionPtr {
    if (at >= list->count()) return nullptr;
    return list->transactions()[at++];
  };
}

// --- the classes --------------------------------------------------------------

void bind_transaction(py::module_& m) {
  py::class_<Transaction, TransactionPtr> cls(m, "SEPATransaction", kTransactionDoc);
  transaction_class = cls;
  api::private_api::before_dealloc<Transaction, &forget_wrapper>();
  auto create = api::shared(api::Signature("SEPATransaction", {}, "args", "kwargs"));
  // The creation token is private to the library, so no caller holds it:
  // every call from Python is refused.
  api::def_init(
      cls, create,
      [](api::Call&) -> TransactionPtr { throw RuntimeError("class SEPATransaction cannot be instantiated directly"); },
      "Refused: instances are made by the library only.");

  bind_field_properties(cls, std::make_index_sequence<std::size(sepa::kTransactionFields)>{});

  api::def_method<Transaction>(
      cls, api::Signature("SEPATransaction.get_account", {}),
      [](Transaction& t, api::Call&) { return account_to_python(t.get_account()); },
      "Returns an :class:`Account` instance of the remote account.");
  auto truth = [](const Transaction&) { return py::bool_(true); };  // also a batch of length 0
  api::def_special<Transaction>(cls, "__bool__", truth);
  api::def_special<Transaction>(cls, "__nonzero__", truth);
  api::def_special<Transaction>(cls, "__iter__", [](const Transaction& t) { return to_python_iterator(t.details()); });
  api::def_special<Transaction>(cls, "__len__", [](const Transaction& t) { return py::int_(t.size()); });
}

void bind_transaction_list(py::module_& m) {
  py::class_<TransactionList, sepa::TransactionListPtr> cls(m, "SEPATransactionList");
  auto init =
      api::shared(api::Signature("SEPATransactionList", {api::P("kref"), api::P("due_date"), api::P("modality")}));
  api::def_init(cls, init, [](api::Call& c) {
    // One by one, in their order: the first bad argument raises.
    std::string kref = api::utf8(c[0]);
    Date due_date = api::to_date(c[1]);
    std::string modality = api::utf8(c[2]);
    return std::make_shared<TransactionList>(std::move(kref), due_date, std::move(modality));
  });
  api::def_readonly<TransactionList>(cls, "kref",
                                     [](const TransactionList& l) { return py::object(api::text(l.kref())); });
  api::def_readonly<TransactionList>(cls, "due_date",
                                     [](const TransactionList& l) { return api::from_date(l.due_date()); });
  api::def_readonly<TransactionList>(cls, "modality",
                                     [](const TransactionList& l) { return py::object(api::text(l.modality())); });
  api::def_special_of(cls, "__iter__", [](const api::CallerObject& self) {
    return to_python_iterator(block_pass(self.shared<TransactionList>()));
  });
  api::def_special<TransactionList>(cls, "__len__", [](const TransactionList& l) { return py::int_(l.count()); });
  auto truth = [](const TransactionList&) { return py::bool_(true); };  // also when empty
  api::def_special<TransactionList>(cls, "__bool__", truth);
  api::def_special<TransactionList>(cls, "__nonzero__", truth);
  api::def_method<TransactionList>(cls, api::Signature("SEPATransactionList.add", {api::P("transaction")}),
                                   [](TransactionList& l, api::Call& c) {
                                     if (!c[0].is_of(transaction_class))
                                       throw TypeError("transaction must be of type 'SEPATransaction'");
                                     l.add(c[0].shared<Transaction>());
                                     return py::none();
                                   });
  api::def_method<TransactionList>(cls, api::Signature("SEPATransactionList.count", {}),
                                   [](TransactionList& l, api::Call&) { return py::int_(l.count()); });
  // The sum is made by Amount's own addition, starting from the integer 0,
  // so an empty block totals 0 and mixed currencies fail as Amount says.
  // The records are taken first: Amount's constructor and addition may be
  // the caller's code, which may add to the block meanwhile.
  api::def_method<TransactionList>(cls, api::Signature("SEPATransactionList.total", {}),
                                   [](TransactionList& l, api::Call&) {
                                     const std::vector<TransactionPtr> records = l.transactions();
                                     std::vector<api::CallerObject> amounts;
                                     amounts.reserve(records.size());
                                     for (const TransactionPtr& t : records)
                                       amounts.emplace_back(amount_to_python(*t->amount));
                                     api::CallerObject sum = py::int_(0);
                                     for (const api::CallerObject& a : amounts)
                                       sum = sum.number(api::NumberOp::kAdd, a);
                                     return sum.pass_on();
                                   });
  // Internal: instances reach callers only. Once it is no module attribute,
  // nothing but its instances would hold the class, so keep it for the life
  // of the process.
  cls.inc_ref();
  unpublish(m, "SEPATransactionList");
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

// iter(next, None) over the shared `next` bound to the pass: the pass ends
// by returning None, so the end of a pass costs no exception on either side
// of the boundary.
py::object to_python_iterator(sepa::BatchPass pass) {
  py::object holder =
      api::private_api::unregistered_instance(pass_class, std::make_shared<PassHolder>(PassHolder{std::move(pass)}));
  auto next = py::reinterpret_steal<py::object>(PyMethod_New(next_function.ptr(), holder.ptr()));
  if (!next) api::throw_error_already_set();
  auto iterator = py::reinterpret_steal<py::object>(PyCallIter_New(next.ptr(), Py_None));
  if (!iterator) api::throw_error_already_set();
  return iterator;
}

py::object to_python(sepa::TransactionListPtr list) { return py::cast(std::move(list)); }

void init_transaction(py::module_& m) {
  // Made now, after Amount, so that no call imports.
  published_amount_class();
  bind_pass(m);
  bind_transaction(m);
  api::publish(m, "SEPATransaction", m.attr("SEPATransaction"));
  bind_transaction_list(m);
}

}  // namespace kestrum::sepa_module
