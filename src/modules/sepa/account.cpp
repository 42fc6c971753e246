// kestrum.sepa.Account: the account holder with its checked IBAN, BIC and
// texts, ultimate name, creditor identifier or mandate.
#include "sepa/model/account.hpp"

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "iban/bank_data.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/module.hpp"
#include "modules/common/threads.hpp"
#include "modules/sepa/sepa_module.hpp"
#include "sepa/model/mandate.hpp"

namespace kestrum::sepa_module {

namespace {

namespace api = kestrum::py_api;
using api::P;
using sepa::Account;

// A null mandate reads as None; otherwise pybind11 casts the shared pointer.
py::object mandate_object(const std::shared_ptr<sepa::Mandate>& mandate) {
  if (!mandate) return py::none();
  return py::cast(mandate);
}

// The bank-data library's own errors reach the caller as it raised them.
template <class F>
auto passing_bank_errors(F&& f) {
  try {
    return f();
  } catch (const iban::BankDataError& e) {
    if (e.original()) std::rethrow_exception(e.original());
    throw;
  }
}

std::shared_ptr<Account> create(const api::Call& call) {
  Account::IbanArg iban;
  // The iban argument is either a str or a tuple/list of str holding IBAN and BIC; e.g. ["DE…"]
  // has size 1 and raises "invalid iban or bic".
  if (call[0].is_str()) {
    iban = api::utf8(call[0]);
  } else {
    // The check's copy of the caller's tuple or list, of str items.
    std::vector<api::CallerObject> pair = call[0].to_list();
    if (pair.size() != 2) throw ValueError("invalid iban or bic");
    iban = Account::IbanPair{api::utf8(pair[0]), api::utf8(pair[1])};
  }
  // One by one, in their order: the first bad argument raises.
  std::string name = api::utf8(call[1]);
  std::optional<std::string> country = api::utf8_or_none(call[2]);
  std::optional<std::string> city = api::utf8_or_none(call[3]);
  std::optional<std::string> postcode = api::utf8_or_none(call[4]);
  std::optional<std::string> street = api::utf8_or_none(call[5]);
  // Only the core construction runs under the error passing; conversion errors above raise as they
  // are.
  return passing_bank_errors([&] {
    return Account::create(iban, name, std::move(country), std::move(city), std::move(postcode),
                           std::move(street));
  });
}

void set_ultimate(Account& self, const api::Call& call) {
  std::optional<std::string> name = api::utf8_or_none(call[0]);
  // The string_view points into name, which lives until this call returns.
  api::changing_shared_objects(
      [&] { self.set_ultimate_name(name ? std::optional<std::string_view>(*name) : std::nullopt); });
}

void set_cid(Account& self, const api::Call& call) {
  std::optional<std::string> cid = api::utf8_or_none(call[0]);
  api::changing_shared_objects(
      [&] { self.set_creditor_id(cid ? std::optional<std::string_view>(*cid) : std::nullopt); });
}

}  // namespace

void init_account(py::module_& m) {
  // One str acceptor, reused by every signature below.
  auto str = api::cls(api::t_str());
  // Address fields default to None; the core gets std::nullopt for each one left out.
  auto init_sig = api::shared(
      api::Signature("Account.__init__", {P("iban"), P("name"), P("country", py::none()), P("city", py::none()),
                                          P("postcode", py::none()), P("street", py::none())})
          .accepts("iban", {str, api::containers({{py::reinterpret_borrow<py::object>(api::t_tuple()), {str}},
                                                  {py::reinterpret_borrow<py::object>(api::t_list()), {str}}})})
          .accepts("name", {str})
          .accepts("country", {str})
          .accepts("city", {str})
          .accepts("postcode", {str})
          .accepts("street", {str}));
  // None is accepted here and reaches the setter as std::nullopt.
  auto ultimate_sig = api::shared(
      api::Signature("Account.set_ultimate_name", {P("name")}).accepts("name", {str, api::lit(py::none())}));
  auto cid_sig =
      api::shared(api::Signature("Account.set_creditor_id", {P("cid")}).accepts("cid", {str, api::lit(py::none())}));
  // signed takes text, a date or a datetime; recurrent defaults to False and must be a bool.
  auto mandate_sig =
      api::shared(api::Signature("Account.set_mandate", {P("mref"), P("signed"), P("recurrent", py::bool_(false))})
                      .accepts("mref", {str})
                      .accepts("signed", {str, api::cls(api::t_date()), api::cls(api::t_datetime())})
                      .accepts("recurrent", {api::cls(api::t_bool())}));

  py::class_<Account, std::shared_ptr<Account>> cls(m, "Account",
                                                     "An account holder: IBAN and BIC, name and address, and the\n"
                                                     "creditor id or mandate of direct debits.");
  // Makes the class report kestrum.sepa as its module.
  cls.attr("__module__") = "kestrum.sepa";
  api::def_init(
      cls, init_sig, [](api::Call& call) { return create(call); }, "Initializes the account instance.");

  // The setter methods return None, as Python methods without a result do.
  api::def_method<Account>(
      cls, ultimate_sig,
      [](Account& self, api::Call& call) {
        set_ultimate(self, call);
        return py::none();
      },
      "Sets the ultimate name used for SEPA transactions.");
  api::def_method<Account>(
      cls, cid_sig,
      [](Account& self, api::Call& call) {
        set_cid(self, call);
        return py::none();
      },
      "Sets the creditor id of the account holder.");
  api::def_method<Account>(
      cls, mandate_sig,
      [](Account& self, api::Call& call) {
        // Text goes to the core as it is; a date or datetime is converted with to_date.
        Account::Signed signed_on;
        if (call[1].is_str())
          signed_on = api::utf8(call[1]);
        else
          signed_on = api::to_date(call[1]);
        // signed is converted before mref, so a bad signed value raises first.
        std::string mref = api::utf8(call[0]);
        const bool recurrent = call[2].truth();
        // A null mandate from the core comes back as None.
        return mandate_object(
            api::changing_shared_objects([&] { return self.set_mandate(mref, signed_on, recurrent); }));
      },
      "Sets the SEPA mandate of the account holder and returns the new mandate.");

  // getter is a pointer to an Account member function; its result is passed through text_or_none.
  auto field = [&](const char* name, auto getter, const char* doc) {
    api::def_readonly<Account>(
        cls, name, [getter](const Account& a) { return api::text_or_none((a.*getter)()); }, doc);
  };
  // Unlike the fields below, iban goes through text rather than text_or_none.
  api::def_readonly<Account>(
      cls, "iban", [](const Account& a) { return py::object(api::text(a.iban())); },
      "The IBAN of this account (read-only).");
  field("bic", &Account::bic, "The BIC of this account (read-only).");
  field("name", &Account::name, "The name of the account holder (read-only).");
  field("country", &Account::country, "The country of the account holder (read-only).");
  field("city", &Account::city, "The city of the account holder (read-only).");
  field("postcode", &Account::postcode, "The postcode of the account holder (read-only).");
  field("street", &Account::street, "The street of the account holder (read-only).");
  // Assigning runs the setter with its checks: the value is bound as the
  // method's one argument.
  api::def_property<Account>(
      cls, "ultimate_name", [](const Account& a) { return api::text_or_none(a.ultimate_name()); },
      [ultimate_sig](Account& a, const api::CallerObject& v) { set_ultimate(a, ultimate_sig->bind({v})); },
      "The ultimate name used for SEPA transactions.");
  api::def_property<Account>(
      cls, "cid", [](const Account& a) { return api::text_or_none(a.cid()); },
      [cid_sig](Account& a, const api::CallerObject& v) { set_cid(a, cid_sig->bind({v})); },
      "The creditor id of the account holder.");
  // Reads as None while the account has no mandate.
  api::def_readonly<Account>(
      cls, "mandate", [](const Account& a) { return mandate_object(a.mandate()); }, "The assigned mandate (read-only).");
  api::publish(m, "Account", cls);
}

}  // namespace kestrum::sepa_module
