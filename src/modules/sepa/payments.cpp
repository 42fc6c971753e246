// SEPACreditTransfer and SEPADirectDebit (public) and their internal base
// SEPADocument as Python sees them. The documents live in the core; this
// file converts arguments once, calls the core and hands back the records.
#include <memory>
#include <optional>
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

api::Signature add_signature(const std::string& qualname) {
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

// The arguments are checked: cutoff an int, batch a bool. Converted one by
// one, in their order, so that the first bad one raises.
template <class Doc>
std::shared_ptr<Doc> construct(const api::Call& c) {
  std::string type = api::utf8(c[1]);
  long long cutoff = api::to_long(c[2]);
  std::optional<std::string> cat_purpose = api::utf8_or_none(c[4]);
  std::optional<std::string> scheme = api::utf8_or_none(c[5]);
  std::optional<std::string> currency = api::utf8_or_none(c[6]);
  return std::make_shared<Doc>(c[0].shared<Account>(), std::move(type), cutoff, c[3].is_true_object(),
                               std::move(cat_purpose), std::move(scheme), std::move(currency));
}

// An amount as given: an Amount is taken as it is; a number becomes one in
// the document currency, rounded as Amount rounds it. Either keeps
// Amount.decimal_places of now, with which the line is negated.
void set_amount(sepa::OrderLine& line, const api::CallerObject& amount, const std::string& currency) {
  if (is_amount(amount)) {
    line.amount = amount_from_py(amount);
  } else if (amount.is_float()) {
    line.amount = api::to_double(amount);
    line.amount_places = decimal_places();
  } else {
    line.amount = amount_from_py(make_amount(amount, api::text(currency)));
  }
}

void set_purpose(sepa::OrderLine& line, const api::CallerObject& purpose) {
  if (purpose.is_str()) {
    line.purpose = api::utf8(purpose);
    return;
  }
  std::vector<std::string> items;
  for (const api::CallerObject& item : purpose.to_list()) items.push_back(api::utf8(item));
  line.purpose = std::move(items);
}

void set_due_date(sepa::OrderLine& line, const api::CallerObject& due) {
  if (due.is_none())
    line.due_date = std::monostate();
  else if (due.is_int())
    line.due_date = api::to_long(due);
  else if (due.is_str())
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
  if (c[0].is_of(account_type)) line.account = c[0].shared<Account>();
  set_amount(line, c[1], doc.currency());
  set_purpose(line, c[2]);
  line.eref = api::utf8_or_none(c[3]);
  line.ext_purpose = api::utf8_or_none(c[4]);
  set_due_date(line, c[5]);
  return line;
}

// Called once per order line: the plain body of the fast entry. The checks
// that may run the program's code come before the change.
template <class Doc>
py::object add_transaction(const api::CallerObject& self, api::Call& c) {
  Doc& doc = self.as<Doc>();
  typename Doc::CheckedLine line = doc.check_transaction(order_line(doc, c));
  return to_python(api::changing_shared_objects([&] { return doc.add_transaction(std::move(line)); }));
}

const char* const kSendDoc =
    "Sends the SEPA document using the passed EBICS instance.\n\n"
    ":param ebics_client: The :class:`kestrum.ebics.EbicsClient` instance.\n"
    ":param use_ful: Flag, whether to use the order type FUL for uploading\n"
    "    the document or otherwise one of the suitable order types CCT, CDD\n"
    "    or CDB. If not specified, *use_ful* is set to ``False`` if the local\n"
    "    account is originated in Germany, otherwise to ``True``.\n"
    ":returns: The EBICS order id.";

// The document's file, written without the GIL.
std::string render(const PaymentDocument& doc, int places) {
  return api::reading_shared_objects([&] { return doc.render(places); });
}

// The client is the caller's (an EbicsClient, a subclass of it, or any
// object with the order types): its methods are asked of it as it answers.
py::object send_document(const api::CallerObject& self, api::Call& c) {
  const PaymentDocument& doc = self.as<PaymentDocument>();
  std::optional<bool> use_ful;
  if (!c[1].is_none()) use_ful = c[1].is_true_object();  // checked: a bool
  sepa::SendRoute route = sepa::send_route(doc, use_ful);
  const api::CallerObject& client = c[0];
  if (route.order_type == "FUL") {
    const int places = decimal_places();
    std::string xml = render(doc, places);
    return client.call_method("FUL", api::text(route.file_type), py::bytes(xml)).pass_on();
  }
  return client.call_method(route.order_type.c_str(), self).pass_on();
}

void bind_document(py::module_& m) {
  py::class_<PaymentDocument, std::shared_ptr<PaymentDocument>> cls(m, "SEPADocument");
  cls.attr("__module__") = "kestrum.sepa";
  cls.attr("__doc__") = py::none();

  // __new__ refuses the base class itself and creates the bare object of
  // a document class, whose own constructor then runs.
  api::Signature new_sig("SEPADocument.__new__", {P("cls")}, "args", "kwargs");
  std::string new_doc =
      new_sig.doc_as("__new__", "Creates the bare object of a document class, whose constructor then runs.");
  py::object bare_new = cls.attr("__new__");
  py::handle base = cls;
  py::object make_new = api::function_object(
      cls, "kestrum.sepa", std::move(new_sig),
      [bare_new, base](api::Call& c) -> py::object {
        if (c[0].is(base)) throw TypeError("SEPADocument cannot instantiated directly");
        return api::call_or_park(bare_new, py::make_tuple(c[0].pass_on())).pass_on();
      },
      std::move(new_doc));
  cls.attr("__new__") = py::staticmethod(make_new);

  auto text_property = [&](const char* name, const std::string& (PaymentDocument::*get)() const, const char* doc) {
    api::def_readonly<PaymentDocument>(
        cls, name, [get](const PaymentDocument& d) { return py::object(api::text((d.*get)())); }, doc);
  };
  text_property("pain_scheme", &PaymentDocument::pain_scheme, "The PAIN scheme version (read-only).");
  text_property("message_id", &PaymentDocument::message_id, "The message id of this document (read-only).");
  api::def_readonly<PaymentDocument>(
      cls, "account", [](const PaymentDocument& d) { return py::cast(d.account()); }, "The local account (read-only).");
  api::def_readonly<PaymentDocument>(
      cls, "cutoff", [](const PaymentDocument& d) { return py::object(py::int_(d.cutoff())); },
      "The cut-off time of the local bank (read-only).");
  api::def_readonly<PaymentDocument>(
      cls, "batch", [](const PaymentDocument& d) { return py::object(py::bool_(d.batch())); },
      "Flag if batch mode is enabled (read-only).");
  api::def_readonly<PaymentDocument>(
      cls, "cat_purpose", [](const PaymentDocument& d) { return api::text_or_none(d.cat_purpose()); },
      "The category purpose (read-only).");
  text_property("currency", &PaymentDocument::currency, "The ISO-4217 currency code (read-only).");
  api::def_property<PaymentDocument>(
      cls, "scl_check", [](const PaymentDocument& d) { return py::object(py::bool_(d.scl_check())); },
      [](PaymentDocument& d, const api::CallerObject& v) {
        bool check = v.truth();
        api::changing_shared_objects([&] { d.set_scl_check(check); });
      },
      "Flag whether remote accounts should be verified against the SEPA\n"
      "Clearing Directory. The initial value is set to ``True`` if the\n"
      "*kontocheck* library is available and the local account is originated\n"
      "in Germany, otherwise it is set to ``False``.");
  api::def_special<PaymentDocument>(cls, "__len__", [](const PaymentDocument& d) { return py::int_(d.size()); });
  auto truth = [](const PaymentDocument&) { return py::bool_(true); };  // also without blocks
  api::def_special<PaymentDocument>(cls, "__bool__", truth);
  api::def_special<PaymentDocument>(cls, "__nonzero__", truth);
  // A snapshot: adding a line while iterating never touches the iterator.
  api::def_special<PaymentDocument>(cls, "__iter__", [](const PaymentDocument& d) {
    py::list blocks;
    for (const sepa::TransactionListPtr& block : d.blocks()) blocks.append(to_python(block));
    // The list is the library's own: its iterator runs no code of the caller's.
    return api::CallerObject(blocks).call_method("__iter__").pass_on();
  });

  api::def_method<PaymentDocument>(
      cls,
      api::shared(
          std::move(api::Signature("SEPADocument.add_transaction", {P("account"), P("amount"), P("purpose"), P("eref"),
                                                                    P("ext_purpose"), P("due_date"), P("modality")})
                        .bound_to_self())),
      [](PaymentDocument& doc, api::Call& c) {
        // In the signature's order: the line's arguments are converted and
        // checked before the modality (which the checks do not read) is
        // converted, so that the first bad argument raises.
        PaymentDocument::CheckedLine line = doc.check_line(order_line(doc, c), std::string());
        line.modality = api::utf8(c[6]);
        return to_python(api::changing_shared_objects([&] { return doc.add_checked(std::move(line)); }));
      });

  api::def_fast_method(
      cls,
      api::shared(std::move(api::Signature("SEPADocument.send", {P("ebics_client"), P("use_ful", py::none())})
                                .accepts("use_ful", {api::cls(api::t_bool())})
                                .bound_to_self())),
      &send_document, kSendDoc);

  unpublish(m, "SEPADocument");
}

template <class Doc>
void bind_class(py::module_& m, const char* name, const char* doc, api::Signature init_sig, const char* type_doc,
                const char* add_doc, const char* render_doc) {
  py::class_<Doc, PaymentDocument, std::shared_ptr<Doc>> cls(m, name, doc);
  cls.attr("__module__") = "kestrum.sepa";
  api::def_init(
      cls, api::shared(std::move(init_sig)), [](api::Call& c) { return construct<Doc>(c); },
      "Initializes the SEPA document.");
  api::def_readonly<Doc>(cls, "type", [](const Doc& d) { return py::object(api::text(d.type())); }, type_doc);
  api::def_fast_method(cls, shared(std::move(add_signature(std::string(name) + ".add_transaction").bound_to_self())),
                       &add_transaction<Doc>, add_doc);
  api::def_method<Doc>(
      cls, api::Signature(std::string(name) + ".render", {}),
      [](Doc& d, api::Call&) {
        const int places = decimal_places();
        return py::bytes(render(d, places));
      },
      render_doc);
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
