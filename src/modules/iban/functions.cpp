/*
 * Publishes the Python functions of kestrum.iban, each built from a Signature that names and
 * type-checks its arguments and a body that reads them from a Call. The checks and splits are
 * answered by the core's rules, and whatever needs bank data goes through ask_bank_data to the
 * Kontocheck held in g_library. Answers from that library are handed back to Python unchanged.
 * define_functions must store the library before any function is published, since every body reads
 * it from the shared pointer.
 */
#include "modules/iban/functions.hpp"

#include "iban/bank_data.hpp"
#include "iban/checks.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/module.hpp"

namespace kestrum::py_api {

namespace {

namespace core = kestrum::iban;

// May hold nullptr when the package could not be loaded; only lambdas run through ask_bank_data
// read it.
Kontocheck* g_library = nullptr;  // fixed at set-up

// A checked text argument (str or None) as UTF-8; None and "" are alike to
// the rules. Lone surrogates are kept as bytes that no rule accepts.
std::string arg_text(const CallerObject& v) {
  // None and an omitted optional argument both reach the core rules as the empty string.
  if (v.is_none()) return {};
  return utf8_surrogatepass(v);
}

// Borrowing the singletons returns the same True or False objects that Python itself uses.
py::object truth(bool b) { return py::reinterpret_borrow<py::object>(b ? Py_True : Py_False); }

// The library's answers are passed on as it gives them. The core's bank data
// is the library held here; ask_bank_data decides whether it is asked.

py::object check_iban(Call& c) {
  // The rules settle most inputs themselves; only kAskLibrary needs the library, and then v.iban
  // holds the text to ask about.
  core::IbanVerdict v = core::check_iban_rules(arg_text(c[0]), arg_text(c[1]), arg_text(c[2]), c[3].is_true_object());
  if (v.kind != core::IbanVerdict::kAskLibrary) return truth(v.kind == core::IbanVerdict::kTrue);
  // When the library is not asked, the second callable gives the answer from the mod-97 check
  // digits alone.
  return core::ask_bank_data([&](core::BankData&) { return g_library->raw_check_iban(v.iban).pass_on(); },
                             [&] { return truth(core::iban_mod97_ok(v.iban)); });
}

py::object check_bic(Call& c) {
  // The signature only lets through a bool or one of the four scheme names, so a str here is
  // always a scheme such as "SDD".
  core::Scl scl = false;
  if (c[2].is_str())
    scl = utf8(c[2]);
  else
    scl = c[2].is_true_object();
  return truth(core::check_bic(arg_text(c[0]), arg_text(c[1]), scl));
}

py::object parse_iban(Call& c) {
  // The check digits are not verified here; each of the four parts becomes a Python str.
  auto [country, check, bank, account] = core::parse_iban(arg_text(c[0]));
  return py::make_tuple(text(country), text(check), text(bank), text(account));
}

// raw_create_iban always asks the package for the BIC as well, so its answer must unpack into
// exactly two items, or unpack_pair raises ValueError.
py::object create_iban(Call& c) {
  // The library gets the texts as given and decides what it accepts.
  auto [iban, bic] =
      unpack_pair(core::ask_bank_data([&](core::BankData&) { return g_library->raw_create_iban(c[0], c[1]); }));
  // The BIC is dropped unless the caller's bic flag is true.
  if (c[2].is_true_object()) return py::make_tuple(iban.pass_on(), bic.pass_on());
  return iban.pass_on();
}

py::object get_bic(Call& c) {
  // get_bic_query derives from the argument the IBAN text the package is asked about.
  return core::ask_bank_data(
      [&](core::BankData&) { return g_library->raw_get_bic(core::get_bic_query(arg_text(c[0]))).pass_on(); });
}

py::object get_bankname(Call& c) {
  return core::ask_bank_data([&](core::BankData&) {
    core::BanknameQuery q = core::get_bankname_query(arg_text(c[0]));
    // A BIC query hands the caller's original object to the package, while a bank-code query uses
    // the key the core extracted.
    return (q.by_bic ? g_library->raw_scl_get_bankname(c[0]) : g_library->raw_get_name(q.key)).pass_on();
  });
}

// Texts accept only str; None reaches arg_text only as the declared default of an optional
// argument.
Spec text_spec() { return {cls(t_str())}; }

void add(py::module_& m, Signature sig, FastBody body, const char* doc) {
  // The name is copied before sig is moved into fast_function, because argument evaluation order
  // is unspecified and sig.name() could otherwise be read from a moved-from object.
  std::string name = sig.name();
  publish(m, name.c_str(), fast_function(m, std::move(sig), body, doc));
}

constexpr const char* kCheckIbanDoc =
    "Checks if an IBAN is valid.\n\n"
    "The IBAN is upper-cased; blanks or other separators make it invalid.\n"
    "It must have the format of its country and valid check digits.\n\n"
    ":param iban: The IBAN to be checked.\n"
    ":param bic: If given, the IBAN must be consistent with this BIC,\n"
    "    which also gives the country when *country* is not given.\n"
    ":param country: If given, the IBAN must belong to this country,\n"
    "    an ISO 3166 alpha-2 code (a territory of France, Great Britain\n"
    "    or Finland counts for the IBANs of that country).\n"
    ":param sepa: If true, the country must be part of the Single Euro\n"
    "    Payments Area; *bic* or *country* is then required.\n"
    ":returns: True if valid, False otherwise.";

constexpr const char* kCreateIbanDoc =
    "Creates a German IBAN from a bank code and an account number.\n\n"
    "Requires the optional package ``kontocheck``.\n\n"
    ":param bankcode: The German bank code (BLZ).\n"
    ":param account: The account number.\n"
    ":param bic: Flag whether to return the BIC along with the IBAN.\n"
    ":returns: The IBAN, or the tuple (IBAN, BIC) if *bic* is true.";

constexpr const char* kCheckBicDoc =
    "Checks if a BIC is valid.\n\n"
    ":param bic: The BIC to be checked (8 or 11 characters).\n"
    ":param country: If given, the BIC must belong to this country,\n"
    "    an ISO 3166 alpha-2 code.\n"
    ":param scl: If true, the bank must be listed in the SEPA Clearing\n"
    "    Directory of the Deutsche Bundesbank; one of the schemes\n"
    "    ``SCT``, ``SDD``, ``COR1`` or ``B2B`` asks in addition whether\n"
    "    the bank is reachable for that scheme. Requires the optional\n"
    "    package ``kontocheck``.\n"
    ":returns: True if valid, False otherwise.";

constexpr const char* kGetBicDoc =
    "Returns the BIC of a German IBAN.\n\n"
    "Requires the optional package ``kontocheck``.\n\n"
    ":param iban: The German IBAN.\n"
    ":returns: The BIC.";

constexpr const char* kParseIbanDoc =
    "Splits an IBAN into its parts.\n\n"
    "The check digits are not verified.\n\n"
    ":param iban: The IBAN to be split.\n"
    ":returns: The tuple (country code, check digits, bank code,\n"
    "    account number).";

constexpr const char* kGetBanknameDoc =
    "Returns the name of a German bank.\n\n"
    "Requires the optional package ``kontocheck``.\n\n"
    ":param iban_or_bic: A German IBAN, or a BIC listed in the SEPA\n"
    "    Clearing Directory of the Deutsche Bundesbank.\n"
    ":returns: The name of the bank.";

}  // namespace

void define_functions(py::module_& m, Kontocheck* library) {
  // Set before any function is published, so no body can run with a stale pointer.
  g_library = library;
  py::object none = py::none();
  // A single False object serves as the shared default of every flag argument.
  py::object false_ = py::bool_(false);

  add(m,
      std::move(Signature("check_iban", {P("iban"), P("bic", none), P("country", none), P("sepa", false_)})
                    .accepts("iban", text_spec())
                    .accepts("bic", text_spec())
                    .accepts("country", text_spec())
                    .accepts("sepa", {cls(t_bool())})),
      check_iban, kCheckIbanDoc);
  add(m,
      std::move(Signature("create_iban", {P("bankcode"), P("account"), P("bic", false_)})
                    .accepts("bankcode", text_spec())
                    .accepts("account", text_spec())
                    .accepts("bic", {cls(t_bool())})),
      create_iban, kCreateIbanDoc);
  add(m,
      std::move(Signature("check_bic", {P("bic"), P("country", none), P("scl", false_)})
                    .accepts("bic", text_spec())
                    .accepts("country", text_spec())
                    .accepts("scl", {cls(t_bool()), lit(py::str("SCT")), lit(py::str("SDD")), lit(py::str("COR1")),
                                     lit(py::str("B2B"))})),
      check_bic, kCheckBicDoc);
  add(m, std::move(Signature("get_bic", {P("iban")}).accepts("iban", text_spec())), get_bic, kGetBicDoc);
  add(m, std::move(Signature("parse_iban", {P("iban")}).accepts("iban", text_spec())), parse_iban, kParseIbanDoc);
  add(m, std::move(Signature("get_bankname", {P("iban_or_bic")}).accepts("iban_or_bic", text_spec())), get_bankname,
      kGetBanknameDoc);
}

}  // namespace kestrum::py_api
