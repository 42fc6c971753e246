// kestrum.sepa.MandateManager: the mandate store of one creditor.
#include <memory>

#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/module.hpp"
#include "modules/common/threads.hpp"
#include "modules/sepa/mandate.hpp"
#include "modules/sepa/sepa_module.hpp"
#include "sepa/mandates/manager.hpp"
#include "sepa/model/mandate.hpp"

namespace kestrum::sepa_module {

namespace {

namespace api = kestrum::py_api;
using api::P;
using sepa::MandateManager;

// The store and the caller's own Account object, which `account` returns.
struct Store {
  // Owns the core store. It is set once, by the constructor, and every property and method below
  // reads through it.
  std::unique_ptr<MandateManager> core;
  // The very object passed as `account` to the constructor. The `account` property returns this
  // object itself, not a new conversion of the core account.
  api::CallerObject account;
};

// An unchecked reference as a path is formed from it: text only.
std::string mref_text(const api::CallerObject& v) {
  // Only a str passes, and its UTF-8 text becomes the reference. Anything else raises
  // AttributeError: for bytes or bytearray the message names `encode`, for any other type `upper`.
  // For example, an int gives "'int' object has no attribute 'upper'".
  if (v.is_str()) return api::utf8(v);
  std::string type = api::type_name_of(v);
  bool has_upper = v.is_bytes() || v.is_bytearray();
  throw AttributeError("'" + type + "' object has no attribute '" + (has_upper ? "encode" : "upper") + "'");
}

// None yields the default DateArg. A str is passed as text for the core to read, a datetime
// becomes a core datetime, and anything else is taken as a date. Only a datetime whose utcoffset
// is not None also gets `utc_offset`.
sepa::DateArg date_arg(const api::CallerObject& v) {
  sepa::DateArg arg;
  if (v.is_none()) return arg;
  if (v.is_str()) {
    arg.value = api::utf8(v);
  } else if (api::is_datetime(v)) {
    // The datetime test comes before the date branch, so a datetime keeps its time and is not cut
    // down to a date.
    arg.value = api::to_datetime(v);
    // Both ask the value's time zone, which may be Python code.
    if (!v.call_method("utcoffset").is_none()) {
      // If isoformat returns something other than str, its str() is used instead.
      api::CallerObject text = v.call_method("isoformat");
      std::string iso = text.is_str() ? api::utf8(text) : text.str_utf8();
      // The offset is the text from the last '+' or '-' to the end. For example, an isoformat
      // ending in "10:00:00+02:00" gives "+02:00", because the date's hyphens come earlier in the
      // string.
      arg.utc_offset = iso.substr(iso.find_last_of("+-"));
    }
  } else {
    arg.value = api::to_date(v);
  }
  return arg;
}

std::shared_ptr<sepa::Account> account_of(const api::CallerObject& v) { return v.shared<sepa::Account>(); }

// A stored mandate: read from its file without the GIL, whose accounts may
// ask the bank data, and checked against the store's account with the GIL,
// which every change of that account holds throughout.
std::shared_ptr<sepa::Mandate> get_mandate(const Store& s, const std::string& ref) {
  std::shared_ptr<sepa::Mandate> mandate = api::without_gil([&] { return s.core->read_mandate(ref); });
  s.core->check_creditor(*mandate);
  // A mandate is returned only after the creditor check. An exception from the read or from the
  // check reaches the caller instead.
  return mandate;
}

// The class docstring, passed to the class at its creation.
const char* kClassDoc =
    "The MandateManager manages all SEPA mandates that are required\n"
    "for SEPA direct debit transactions.\n\n"
    "It stores all mandates as PDF files in a given directory.\n\n"
    ".. warning::\n\n"
    "    The MandateManager is still BETA. Don't use for production!";

}  // namespace

void init_mandate_manager(py::module_& m) {
  py::object account_cls = m.attr("Account");
  auto str = api::cls(api::t_str());
  // The accepted types of `signed` in sign_mandate and `executed` in update_mandate: str, date or
  // datetime, each optionally None by default.
  auto date_like = api::Spec{str, api::cls(api::t_date()), api::cls(api::t_datetime())};
  auto boolean = api::cls(api::t_bool());

  py::class_<Store> cls(m, "MandateManager", kClassDoc);
  cls.attr("__module__") = "kestrum.sepa";

  // One shared signature object: `path` must be a str and `account` an instance of the module's
  // own Account class.
  auto init =
      std::make_shared<const api::Signature>(api::Signature("MandateManager.__init__", {P("path"), P("account")})
                                                 .accepts("path", {str})
                                                 .accepts("account", {api::cls(account_cls)}));
  api::def_init(
      cls, init,
      [](api::Call& c) {
        // The store is filled step by step. If the path conversion or the core constructor throws,
        // the unique_ptr frees the partial store, so no Python object ever holds a store without a
        // core.
        auto store = std::make_unique<Store>();
        std::string path = api::path_text(c[0]);
        std::shared_ptr<sepa::Account> account = account_of(c[1]);
        // The Account is moved into the core, which then shares ownership of the caller's core
        // Account.
        store->core =
            api::reading_shared_objects([&] { return std::make_unique<MandateManager>(path, std::move(account)); });
        // Set only after the core exists, and kept so the `account` property can return the
        // caller's own object.
        store->account = c[1];
        return store;
      },
      "Initializes the mandate manager instance.\n\n"
      ":param path: The path where all mandates are stored. If it does not\n"
      "    exist it will be created.\n"
      ":param account: The creditor account with the full address and an\n"
      "    appointed creditor id.");

  // The path is read back from the core, not from the text given to the constructor.
  api::def_readonly<Store>(
      cls, "path", [](const Store& s) { return py::object(api::text(s.core->path())); },
      "The path where all mandates are stored (read-only).");
  api::def_readonly<Store>(
      cls, "account", [](const Store& s) { return s.account.pass_on(); }, "The creditor account (read-only).");
  api::def_property<Store>(
      cls, "scl_check", [](const Store& s) { return py::object(py::bool_(s.core->scl_check())); },
      [](Store& s, const api::CallerObject& v) {
        // Any value is accepted and its Python truth decides: for example, 0 or "" turns the check
        // off. The truth is taken before the change so that the caller's __bool__ runs outside
        // changing_shared_objects.
        const bool check = v.truth();
        api::changing_shared_objects([&] { s.core->set_scl_check(check); });
      },
      "Flag whether remote accounts should be verified against the SEPA Clearing Directory.");

  // mref must be a str, or mref_text raises. The result is the core Mandate cast to Python.
  api::def_method<Store>(
      cls, api::Signature("MandateManager.get_mandate", {P("mref")}),
      [](Store& s, api::Call& c) { return py::cast(get_mandate(s, mref_text(c[0]))); },
      "Get a stored SEPA mandate.\n\n:param mref: The mandate reference.\n"
      ":returns: A :class:`Mandate` instance.");
  // Same lookup as get_mandate, then only the debtor account is handed out.
  api::def_method<Store>(
      cls, api::Signature("MandateManager.get_account", {P("mref")}),
      [](Store& s, api::Call& c) {
        // The debtor's Python object keeps its mandate alive, so that
        // `account.mandate` answers while the caller holds only the account.
        return account_object(get_mandate(s, mref_text(c[0]))->debtor());
      },
      "Get the debtor account of a SEPA mandate.\n\n:param mref: The mandate reference.\n"
      ":returns: A :class:`Account` instance.");
  api::def_method<Store>(
      cls, api::Signature("MandateManager.get_pdf", {P("mref"), P("save_as", py::none())}).accepts("save_as", {str}),
      [](Store& s, api::Call& c) {
        // mref is converted before save_as, so a bad reference raises first.
        std::string ref = mref_text(c[0]);
        // None is passed to the core as an empty path. Any other value must be a str, as the
        // signature requires.
        std::string save_as = c[1].is_none() ? "" : api::path_text(c[1]);
        // The PDF data comes back from the core as text and is returned as Python bytes.
        return api::to_bytes(api::reading_shared_objects([&] { return s.core->get_pdf(ref, save_as); }));
      },
      "Get the PDF document of a SEPA mandate.\n\n"
      "All SEPA meta data is removed from the PDF.\n\n"
      ":param mref: The mandate reference.\n"
      ":param save_as: If given, it must be the destination path where the\n"
      "    PDF file is saved.\n"
      ":returns: The raw PDF data.");
  api::def_method<Store>(
      cls,
      api::Signature("MandateManager.add_mandate",
                     {P("account"), P("mref", py::none()), P("signature", py::none()), P("recurrent", py::bool_(true)),
                      P("b2b", py::bool_(false)), P("lang", py::none())})
          .accepts("account", {api::cls(account_cls)})
          .accepts("mref", {str})
          .accepts("signature", {str})
          .accepts("recurrent", {boolean})
          .accepts("b2b", {boolean})
          .accepts("lang", {str}),
      [](Store& s, api::Call& c) {
        // The request is filled in signature order. Text arguments that are None become empty
        // optionals. recurrent defaults to True and b2b to False, and both take any value's truth.
        sepa::NewMandate request;
        request.mref = api::utf8_or_none(c[1]);
        request.signature = api::utf8_or_none(c[2]);
        request.recurrent = c[3].truth();
        request.b2b = c[4].truth();
        request.lang = api::utf8_or_none(c[5]);
        // The debtor is converted last. The check below runs outside reading_shared_objects
        // because it consults data the store read does not cover.
        std::shared_ptr<sepa::Account> debtor = account_of(c[0]);
        // What the issue asks the bank data and the module's tables, before
        // the store is read.
        sepa::MandateManager::IssueChecked checked = s.core->check_issue(*debtor, request);
        // The checked result is handed on, so add_mandate writes without repeating those checks.
        // The return value is the created or given reference as a str.
        return api::text(api::reading_shared_objects([&] { return s.core->add_mandate(*debtor, request, checked); }));
      },
      "Adds a new SEPA mandate and creates the corresponding PDF file.\n"
      "If :attr:`scl_check` is set to ``True``, it is verified that a direct\n"
      "debit transaction can be routed to the target bank.\n\n"
      ":param account: The debtor account with the full address.\n"
      ":param mref: The mandate reference. If not specified, a new reference\n"
      "    number will be created.\n"
      ":param signature: The signature which must be the full name of the account\n"
      "    holder. If given, the mandate is marked as signed. Otherwise you\n"
      "    have to add a signed version of the mandate afterwards by calling\n"
      "    :func:`sign_mandate`.\n"
      ":param recurrent: Flag whether this is a recurrent mandate or not.\n"
      ":param b2b: Flag whether this is a B2B mandate or not.\n"
      ":param lang: ISO 639-1 language code of the mandate to create. Defaults to\n"
      "    the language of the account holder's bank.\n"
      ":returns: The created or passed mandate reference.");
  api::def_method<Store>(
      cls,
      api::Signature("MandateManager.sign_mandate", {P("document"), P("mref", py::none()), P("signed", py::none())})
          .accepts("document", {str})
          .accepts("mref", {str})
          .accepts("signed", date_like),
      [](Store& s, api::Call& c) {
        // Converted in signature order (document path, optional reference, signing date), so the
        // first bad argument raises.
        std::string document = api::path_text(c[0]);
        std::optional<std::string> ref = api::utf8_or_none(c[1]);
        sepa::DateArg signed_on = date_arg(c[2]);
        // The reference the core settled on is returned as a str. It is either the one given or,
        // when none was given, one the core determined.
        return api::text(
            api::reading_shared_objects([&] { return s.core->sign_mandate(document, std::move(ref), signed_on); }));
      },
      "Updates a SEPA mandate with a signed document.\n\n"
      ":param document: The path to the signed document. It can either be an\n"
      "    image or a PDF file.\n"
      ":param mref: The mandate reference. If not specified and document is an\n"
      "    image, the image is scanned for a Code39 barcode which\n"
      "    represents the mandate reference.\n"
      ":param signed: The date of signature. If not specified, the current date\n"
      "    is used.\n"
      ":returns: The mandate reference.");
  api::def_method<Store>(
      cls,
      api::Signature("MandateManager.update_mandate", {P("mref"), P("executed", py::none()), P("closed", py::none())})
          .accepts("mref", {str})
          .accepts("executed", date_like)
          .accepts("closed", {boolean}),
      [](Store& s, api::Call& c) {
        // Three states: None leaves `closed` empty, and any other value gives its truth. For
        // example, closed=1 gives true.
        std::optional<bool> closed;
        if (!c[2].is_none()) closed = c[2].truth();
        std::string ref = api::utf8(c[0]);
        // executed goes through date_arg like `signed`, so None, str, date and datetime are all
        // handled.
        sepa::DateArg executed = date_arg(c[1]);
        api::reading_shared_objects([&] { s.core->update_mandate(ref, executed, closed); });
        // The core call's outcome is not returned; the method always gives None.
        return py::none();
      },
      "Updates the SEPA mandate.\n\n"
      ":param mref: The mandate reference.\n"
      ":param executed: The last execution date of the mandate.\n"
      ":param closed: Flag whether this mandate is closed or not.");
  api::def_method<Store>(
      cls, api::Signature("MandateManager.archive_mandates", {P("zipfile")}).accepts("zipfile", {str}),
      [](Store& s, api::Call& c) -> py::object { s.core->archive_mandates(api::path_text(c[0])); },
      "Archives all closed SEPA mandates.\n\nCurrently not implemented!\n\n"
      ":param zipfile: The path to a zip file.");

  // Published only after every member is bound, so callers never see a half-built class.
  api::publish(m, "MandateManager", cls);
}

}  // namespace kestrum::sepa_module
