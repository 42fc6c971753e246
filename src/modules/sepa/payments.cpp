// SEPACreditTransfer and SEPADirectDebit (public) and their internal base
// SEPADocument as Python sees them. The documents live in the core; this
// file converts arguments once, calls the core and hands back the records.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/errors.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/fastcall.hpp"
#include "modules/common/module.hpp"
#include "modules/common/slots.hpp"
#include "modules/common/threads.hpp"
#include "modules/sepa/amount.hpp"
#include "modules/sepa/sepa_module.hpp"
#include "modules/sepa/transaction.hpp"
#include "sepa/model/account.hpp"
#include "sepa/payments/credit_transfer.hpp"
#include "sepa/payments/direct_debit.hpp"
#include "sepa/payments/send.hpp"

namespace kestrum::sepa_module {
namespace {

namespace api = kestrum::py_api;
using api::P;
using api::shared;
using sepa::Account;
using sepa::CreditTransfer;
using sepa::DirectDebit;
using sepa::PaymentDocument;

// The document behind self; an instance made by __new__ alone has none.
template <class Doc>
Doc& doc_of(py::handle self) {
  return self.cast<Doc&>();
}

long long to_long(py::handle v) {
  long long n = PyLong_AsLongLong(v.ptr());
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  return n;
}

api::Alt account_spec() { return api::cls(py::type::of<Account>()); }
api::Alt str_spec() { return api::cls(api::t_str()); }

// The constructor signature of a document class; `types` in their order.
api::Signature document_signature(const char* qualname, const char* default_type, long long cutoff, const char* type_a,
                                  const char* type_b) {
  return api::Signature(qualname, {P("account"), P("type", py::str(default_type)), P("cutoff", py::int_(cutoff)),
                                   P("batch", py::bool_(true)), P("cat_purpose", py::none()), P("scheme", py::none()),
                                   P("currency", py::none())})
      .accepts("account", {account_spec()})
      .accepts("type", {api::lit(py::str(type_a)), api::lit(py::str(type_b))})
      .accepts("cutoff", {api::cls(api::t_int())})
      .accepts("batch", {api::cls(api::t_bool())})
      .accepts("cat_purpose", {str_spec()})
      .accepts("scheme", {str_spec()})
      .accepts("currency", {str_spec()});
}

api::Signature add_signature(const char* qualname) {
  auto list_of_str = api::containers({{py::reinterpret_borrow<py::object>(api::t_tuple()), {str_spec()}},
                                      {py::reinterpret_borrow<py::object>(api::t_list()), {str_spec()}}});
  return api::Signature(qualname, {P("account"), P("amount"), P("purpose"), P("eref", py::none()),
                                   P("ext_purpose", py::none()), P("due_date", py::none())})
      .accepts("account", {account_spec()})
      .accepts("amount", {api::cls(api::t_float()), api::cls(amount_class())})
      .accepts("purpose", {str_spec(), list_of_str})
      .accepts("eref", {str_spec()})
      .accepts("ext_purpose", {str_spec()})
      .accepts("due_date", {api::cls(api::t_int()), str_spec(), api::cls(api::t_date()), api::cls(api::t_datetime())});
}

template <class Doc>
std::shared_ptr<Doc> construct(const api::Call& c) {
  return std::make_shared<Doc>(c[0].cast<std::shared_ptr<Account>>(), api::utf8(c[1]), to_long(c[2]), py::bool_(c[3]),
                               api::utf8_or_none(c[4]), api::utf8_or_none(c[5]), api::utf8_or_none(c[6]));
}

// An amount as given: an Amount is taken as it is; a number becomes one in
// the document currency, rounded as Amount rounds it. Either keeps
// Amount.decimal_places of now, with which the line is negated.
void set_amount(sepa::OrderLine& line, py::handle amount, const std::string& currency) {
  if (is_amount(amount)) {
    line.amount = amount_from_py(amount);
  } else if (PyFloat_Check(amount.ptr())) {
    line.amount = PyFloat_AsDouble(amount.ptr());
    line.amount_places = decimal_places();
  } else {
    line.amount = amount_from_py(make_amount(amount, api::text(currency)));
  }
}

void set_purpose(sepa::OrderLine& line, py::handle purpose) {
  if (PyUnicode_Check(purpose.ptr())) {
    line.purpose = api::utf8(purpose);
    return;
  }
  std::vector<std::string> items;
  for (py::handle item : purpose) items.push_back(api::utf8(item));
  line.purpose = std::move(items);
}

void set_due_date(sepa::OrderLine& line, py::handle due) {
  if (due.is_none())
    line.due_date = std::monostate();
  else if (PyLong_Check(due.ptr()))
    line.due_date = to_long(due);
  else if (PyUnicode_Check(due.ptr()))
    line.due_date = api::utf8(due);
  else if (api::is_datetime(due))
    line.due_date = api::to_datetime(due);
  else if (api::is_date(due))
    line.due_date = api::to_date(due);
  else
    throw TypeError("'due_date' must be of type date, datetime, str or int");
}

// The six order-line arguments (account, amount, purpose, eref, ext_purpose,
// due_date) after the argument check.
sepa::OrderLine order_line(const PaymentDocument& doc, const api::Call& c) {
  sepa::OrderLine line;
  static const py::handle account_type = py::type::of<Account>();  // registered for the process
  if (py::isinstance(c[0], account_type)) line.account = c[0].cast<std::shared_ptr<Account>>();
  set_amount(line, c[1], doc.currency());
  set_purpose(line, c[2]);
  line.eref = api::utf8_or_none(c[3]);
  line.ext_purpose = api::utf8_or_none(c[4]);
  set_due_date(line, c[5]);
  return line;
}

template <class Doc>
py::object add_transaction(py::handle self, api::Call& c) {
  Doc& doc = doc_of<Doc>(self);
  sepa::OrderLine line = order_line(doc, c);
  api::ChangingSharedObjects changing;
  return to_python(doc.add_transaction(std::move(line)));
}

// Called once per order line: a vectorcall entry over the pybind11 method.
template <class Doc, class Cls>
void bind_add_transaction(Cls& cls, const char* qualname, const char* doc) {
  auto sig = shared(add_signature(qualname).bound_to_self());
  cls.def(
      "add_transaction",
      [sig](py::handle self, const py::args& a, const py::kwargs& k) {
        api::Call c = sig->bind(a, k);
        return add_transaction<Doc>(self, c);
      },
      py::doc(sig->doc(doc, true).c_str()));
  api::fast_method<&add_transaction<Doc>>(cls, "add_transaction", sig);
}

template <class Doc, class Cls>
void bind_render(Cls& cls, const char* doc) {
  auto sig = shared(
      api::Signature(std::string(cls.attr("__name__").template cast<std::string>()) + ".render", {}).bound_to_self());
  cls.def(
      "render",
      [sig](py::handle self, const py::args& a, const py::kwargs& k) {
        sig->bind(a, k);
        const Doc& doc = doc_of<Doc>(self);
        const int places = decimal_places();
        std::string xml = api::reading_shared_objects([&] { return doc.render(places); });
        return py::bytes(xml);
      },
      py::doc(sig->doc(doc, true).c_str()));
}

const char* const kSendDoc =
    "Sends the SEPA document using the passed EBICS instance.\n\n"
    ":param ebics_client: The :class:`kestrum.ebics.EbicsClient` instance.\n"
    ":param use_ful: Flag, whether to use the order type FUL for uploading\n"
    "    the document or otherwise one of the suitable order types CCT, CDD\n"
    "    or CDB. If not specified, *use_ful* is set to ``False`` if the local\n"
    "    account is originated in Germany, otherwise to ``True``.\n"
    ":returns: The EBICS order id.";

void bind_document(py::module_& m) {
  py::class_<PaymentDocument, std::shared_ptr<PaymentDocument>> cls(m, "SEPADocument");
  cls.attr("__module__") = "kestrum.sepa";
  cls.attr("__doc__") = py::none();

  // __new__ refuses the base class itself and creates the bare object of
  // a document class, whose own constructor then runs.
  auto new_sig = shared(api::Signature("SEPADocument.__new__", {P("cls")}, "args", "kwargs"));
  py::object bare_new = cls.attr("__new__");
  py::handle base = cls;
  cls.attr("__new__") = py::staticmethod(py::cpp_function(
      [new_sig, bare_new, base](const py::args& a, const py::kwargs& k) -> py::object {
        api::Call c = new_sig->bind(a, k);
        if (c[0].is(base)) throw TypeError("SEPADocument cannot instantiated directly");
        return bare_new(c[0]);
      },
      py::name("__new__"),
      py::doc(new_sig->doc_as("__new__", "Creates the bare object of a document class, whose constructor then runs.")
                  .c_str())));

  auto text_property = [&](const char* name, const std::string& (PaymentDocument::*get)() const, const char* doc) {
    cls.def_property_readonly(
        name, [get](const PaymentDocument& d) { return api::text((d.*get)()); }, doc);
  };
  text_property("pain_scheme", &PaymentDocument::pain_scheme, "The PAIN scheme version (read-only).");
  text_property("message_id", &PaymentDocument::message_id, "The message id of this document (read-only).");
  cls.def_property_readonly(
      "account", [](const PaymentDocument& d) { return py::cast(d.account()); }, "The local account (read-only).");
  cls.def_property_readonly(
      "cutoff", [](const PaymentDocument& d) { return py::int_(d.cutoff()); },
      "The cut-off time of the local bank (read-only).");
  cls.def_property_readonly(
      "batch", [](const PaymentDocument& d) { return py::bool_(d.batch()); },
      "Flag if batch mode is enabled (read-only).");
  cls.def_property_readonly(
      "cat_purpose", [](const PaymentDocument& d) { return api::text_or_none(d.cat_purpose()); },
      "The category purpose (read-only).");
  text_property("currency", &PaymentDocument::currency, "The ISO-4217 currency code (read-only).");
  cls.def_property(
      "scl_check", [](const PaymentDocument& d) { return py::bool_(d.scl_check()); },
      [](PaymentDocument& d, py::object v) {
        bool check = py::bool_(v);
        api::ChangingSharedObjects changing;
        d.set_scl_check(check);
      },
      "Flag whether remote accounts should be verified against the SEPA\n"
      "Clearing Directory. The initial value is set to ``True`` if the\n"
      "*kontocheck* library is available and the local account is originated\n"
      "in Germany, otherwise it is set to ``False``.");
  cls.def(
      "__len__", [](const PaymentDocument& d) { return d.size(); }, py::doc(api::slot_doc("__len__")));
  auto truth = [](const PaymentDocument&) { return true; };  // also without blocks
  cls.def("__bool__", truth, py::doc(api::slot_doc("__bool__")));
  cls.def("__nonzero__", truth, py::doc(api::slot_doc("__nonzero__")));
  // A snapshot: adding a line while iterating never touches the iterator.
  cls.def(
      "__iter__",
      [](const PaymentDocument& d) {
        py::list blocks;
        for (const sepa::TransactionListPtr& block : d.blocks()) blocks.append(to_python(block));
        return py::iter(blocks);
      },
      py::doc(api::slot_doc("__iter__")));

  auto base_add =
      shared(api::Signature("SEPADocument.add_transaction", {P("account"), P("amount"), P("purpose"), P("eref"),
                                                             P("ext_purpose"), P("due_date"), P("modality")})
                 .bound_to_self());
  cls.def(
      "add_transaction",
      [base_add](py::handle self, const py::args& a, const py::kwargs& k) {
        api::Call c = base_add->bind(a, k);
        PaymentDocument& doc = doc_of<PaymentDocument>(self);
        sepa::OrderLine line = order_line(doc, c);
        std::string modality = api::utf8(c[6]);
        api::ChangingSharedObjects changing;
        return to_python(doc.add_line(std::move(line), modality));
      },
      py::doc(base_add->doc({}, true).c_str()));

  auto send_sig = shared(api::Signature("SEPADocument.send", {P("ebics_client"), P("use_ful", py::none())})
                             .accepts("use_ful", {api::cls(api::t_bool())})
                             .bound_to_self());
  cls.def(
      "send",
      [send_sig](py::object self, const py::args& a, const py::kwargs& k) -> py::object {
        api::Call c = send_sig->bind(a, k);
        const PaymentDocument& doc = doc_of<PaymentDocument>(self);
        std::optional<bool> use_ful;
        if (!c[1].is_none()) use_ful = py::bool_(c[1]);
        sepa::SendRoute route = sepa::send_route(doc, use_ful);
        py::object client = c[0];
        if (route.order_type == "FUL") {
          const int places = decimal_places();
          std::string xml = api::reading_shared_objects([&] { return doc.render(places); });
          return api::call_or_park(client.attr("FUL"), py::make_tuple(api::text(route.file_type), py::bytes(xml)));
        }
        return api::call_or_park(client.attr(route.order_type.c_str()), py::make_tuple(self));
      },
      py::doc(send_sig->doc(kSendDoc, true).c_str()));

  py::delattr(m, "SEPADocument");  // internal: instances reach callers only
}

template <class Doc>
void bind_class(py::module_& m, const char* name, const char* doc, api::Signature init_sig, const char* type_doc,
                const char* add_doc, const char* render_doc) {
  py::class_<Doc, PaymentDocument, std::shared_ptr<Doc>> cls(m, name, doc);
  cls.attr("__module__") = "kestrum.sepa";
  auto sig = shared(std::move(init_sig));
  cls.def(py::init([sig](const py::args& a, const py::kwargs& k) { return construct<Doc>(sig->bind(a, k)); }),
          py::doc(sig->doc("Initializes the SEPA document.", true).c_str()));
  cls.def_property_readonly(
      "type", [](const Doc& d) { return api::text(d.type()); }, type_doc);
  bind_add_transaction<Doc>(cls, (std::string(name) + ".add_transaction").c_str(), add_doc);
  bind_render<Doc>(cls, render_doc);
  api::publish(m, name, cls);
}

}  // namespace

void init_payments(py::module_& m) {
  bind_document(m);
  bind_class<CreditTransfer>(m, "SEPACreditTransfer", "SEPACreditTransfer class",
                             document_signature("SEPACreditTransfer.__init__", "NORM", 14, "NORM", "HIGH"),
                             "The credit transfer priority type (read-only).",
                             "Adds a SEPA transaction to the SEPACreditTransfer object.",
                             "Renders the SEPACreditTransfer document and returns it as XML.");
  bind_class<DirectDebit>(m, "SEPADirectDebit", "SEPADirectDebit class",
                          document_signature("SEPADirectDebit.__init__", "CORE", 36, "CORE", "B2B"),
                          "The direct debit type (read-only).",
                          "Adds a SEPA transaction to the SEPADirectDebit object.",
                          "Renders the SEPADirectDebit document and returns it as XML.");
}

}  // namespace kestrum::sepa_module
