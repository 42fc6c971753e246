// EbicsClient and EbicsClientCompat of kestrum.ebics: argument checks, the
// conversion of arguments and results, and the hooks through which the core
// client reads what a caller may set on the Python class or object.
#include <pybind11/pybind11.h>

#include "ebics/keys/coding.hpp"
#include "ebics/setup/setup.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/errors.hpp"
#include "modules/common/module.hpp"
#include "modules/common/private_api.hpp"
#include "modules/common/slots.hpp"
#include "modules/common/threads.hpp"
#include "modules/ebics/client_module.hpp"
#include "modules/ebics/keyring_module.hpp"
#include "xml/dict.hpp"
#include "xml/document.hpp"
#include "xml/format.hpp"

namespace kestrum::ebics_module {

namespace api = kestrum::py_api;
namespace core = kestrum::ebics;
using api::Call;
using api::CallerObject;
using api::P;
using api::Spec;

// --- the hooks ---------------------------------------------------------------------------

// The duplicate guard over the class's `_recent_uploads` list, which every
// client of the process shares.
class PyClient::Digests final : public core::RecentUploads {
 public:
  // Keeps a reference to its client; PyClient owns it through digests_, so it cannot outlive the
  // client.
  explicit Digests(const PyClient& client) : client_(client) {}
  // A class may keep its own list, whose methods are Python code.
  bool contains(const std::string& digest) const override {
    // The core may call this from a thread without the GIL, hence with_gil; the list is looked up
    // anew at each call, and its membership test runs as the caller's object, at a park point.
    return api::with_gil([&] { return list().includes(py::str(digest)); });
  }
  // Appends, then drops the oldest entry (index 0) once the list is longer than kRecentUploads.
  // Only one entry is dropped per add, so a list that is already two or more entries over the
  // bound shrinks by one each time.
  void add(const std::string& digest) override {
    api::with_gil([&] {
      CallerObject digests = list();
      digests.call_method("append", py::str(digest));
      if (digests.len() > core::kRecentUploads) digests.call_method("pop", 0);
    });
  }

 private:
  // Read through the client's Python object, so an instance attribute or a subclass's class
  // attribute takes the place of the list set on EbicsClient in init_client.
  CallerObject list() const { return attr_of(client_.self(), "_recent_uploads"); }
  const PyClient& client_;
};

// Holds both the caller's bank and user objects, which the bank and user properties return as they
// are, and their core forms for the protocol work.
PyClient::PyClient(CallerObject bank, CallerObject user, core::BankPtr core_bank, core::UserPtr core_user,
                   std::string version)
    : UnlockedPost(std::move(core_bank), std::move(core_user), std::move(version)),
      bank_(std::move(bank)),
      user_(std::move(user)),
      digests_(std::make_unique<Digests>(*this)) {}

// Defined here, where Digests is a complete type, since the unique_ptr that owns it needs the
// complete type to delete it.
PyClient::~PyClient() = default;

// pybind11 finds the Python instance already registered for this pointer; the reference policy
// keeps that object from taking ownership of the client.
CallerObject PyClient::self() const { return py::cast(this, py::return_value_policy::reference); }

// Reads _test at every call and takes its truth, so any truthy value on the class or the instance
// turns the dry run on; the class default is False.
bool PyClient::dry_run() const {
  return api::with_gil([&] { return attr_of(self(), "_test").truth(); });
}

// Reads _DISTINCT_ORDER_PARAMS from the object at every call, so a subclass or instance may
// replace the table that init_client sets.
std::string PyClient::order_params_style(std::string_view order_type) const {
  return api::with_gil(
      [&] { return ebics_module::order_params_style(attr_of(self(), "_DISTINCT_ORDER_PARAMS"), order_type); });
}

// A thread that has already given the GIL up runs the work as it is; one that holds it gives it up
// through without_gil, which counts the work as native work that exit waits for.
void PyClient::run_unlocked(const std::function<void()>& work) const {
  if (!api::holds_gil()) return work();
  api::without_gil(work);
}

// Takes the mutex at once when it is free; otherwise waits without the GIL, which the holder may
// need before it can let go.
void PyClient::wait_for_turn(ForkCheckedMutex& turn) const { api::lock_without_gil(turn); }

core::RecentUploads& PyClient::upload_digests() const { return *digests_; }

// Without the GIL, in short slices: between them a signal handler runs (on
// the main thread), and what it raises (KeyboardInterrupt) ends the wait.
void PyClient::wait_for_upload(const core::UploadClaim::Ended& ended) const {
  // With 100 ms slices, a KeyboardInterrupt ends the wait about one slice after the signal
  // arrives.
  constexpr std::chrono::milliseconds kSlice{100};
  if (!api::holds_gil()) return core::EbicsClient::wait_for_upload(ended);
  while (!api::waiting_without_gil([&] { return ended(kSlice); }))
    api::check_signals();
}

// Logs at error level to the kestrum.ebics logger. The id is passed as a %-style argument, so the
// text is formatted by logging, and exc_info carries the exception so that the traceback is
// written with it.
void PyClient::receipt_failed(const std::string& trans_id, std::exception_ptr error) const {
  api::with_gil([&] {
    // The error may hold what runs Python code as it goes (urllib's
    // response body is a temporary file): held as the caller's, it is let
    // go of where a thread the interpreter ends there parks.
    CallerObject exc = api::exception_object(error);
    py::dict kwargs;
    kwargs["exc_info"] = exc.pass_on();
    api::get_logger("kestrum.ebics")
        .attr("error")
        .call_with(py::make_tuple("failed to confirm download (%s)", api::text(trans_id)), kwargs);
  });
}

// Refuses anything that is_of does not accept for PyClient with a TypeError before casting; the
// reference returned lives in the caller's object.
PyClient& client_of(const CallerObject& obj) {
  if (!obj.is_of(py::type::of<PyClient>())) throw py::type_error("an EbicsClient is required");
  return obj.as<PyClient>();
}

namespace {

// --- conversions ----------------------------------------------------------------------------

// A text argument that may be none (an empty text then).
std::string opt_text(const CallerObject& v) { return v.is_none() ? std::string() : api::utf8(v); }

// The timeout as int() reads it (the caller's __int__ or __index__ may be
// Python code). Beyond the C++ range, of either sign, it gets the
// OverflowError Python gives an int too large for its C type.
long long timeout_value(const CallerObject& v) {
  // An int is used as it is; anything else goes through int() called as the caller's object, so
  // its __int__ or __index__ runs at a park point. For example, 2.5 becomes 2.
  CallerObject seconds = v.is_int() ? v : CallerObject(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type))).call(v);
  try {
    return api::to_long(seconds);
  } catch (const py::error_already_set& e) {
    // Only OverflowError is replaced, by the message set below; any other error, such as the
    // TypeError of an object int() cannot read, passes on unchanged.
    if (!api::error_matches(e, py::handle(PyExc_OverflowError))) throw;
  }
  PyErr_SetString(PyExc_OverflowError, "timeout value is too large");
  api::throw_error_already_set();
}

// None means no date, text is passed on for the core to read, and a date or datetime (the only
// other types the check accepts) is converted to the core's date.
core::DateArg date_arg(const CallerObject& v) {
  if (v.is_none()) return std::monostate{};
  if (v.is_str()) return api::utf8(v);
  return api::to_date(v);
}

// Downloaded order data, in the pieces it was inflated into.
using Downloaded = std::optional<core::Inflated>;

// The bytes object is the data's one copy.
py::object raw(Downloaded data) { return data ? py::object(order_data_bytes(*data)) : py::none(); }

// Both absent data and zero-size data count as empty, so no parser ever sees zero bytes; both are
// returned by raw instead.
bool non_empty(const Downloaded& data) { return data && data->size() != 0; }

// An XML document as its element dict.
py::object xml_dict(core::Inflated& data) {
  // Parsing and the dict conversion run without the GIL; only the final conversion into Python
  // objects needs it. take() moves the inflated pieces out, so the data is spent afterwards.
  xml::Dict dict = api::without_gil([&] {
    xml::Document doc = xml::Document::parse(data.take());
    return xml::to_dict(doc.root());
  });
  return element_dict_to_python(dict);
}

// The members of a zip archive: bytes, or element dicts with `parse_xml`.
py::object archive(core::Inflated& data, bool parse_xml) {
  // Joining the pieces may take long, so it runs without the GIL; zip_members then builds the
  // Python result with the GIL.
  core::Block zip = api::without_gil([&] { return data.take(); });
  return zip_members(zip, parse_xml);
}

// The four shapes of downloaded order data.
py::object statements(Downloaded data, bool parsed) {
  // parse_mt940() gives a Python callable, so the parse runs through call_or_park and its result
  // is returned as the caller's object.
  if (parsed && non_empty(data))
    return api::call_or_park(parse_mt940(), py::make_tuple(order_data_bytes(*data))).pass_on();
  return raw(std::move(data));
}
py::object xml_document(Downloaded data, bool parsed) {
  if (parsed && non_empty(data)) return xml_dict(*data);
  return raw(std::move(data));
}
py::object zip_archive(Downloaded data, bool parsed) {
  // Unlike the other shapes, an archive is unpacked whenever it is non-empty: parsed only decides
  // whether the members become element dicts or stay bytes.
  if (non_empty(data)) return archive(*data, parsed);
  return raw(std::move(data));
}

// Each extra keyword argument becomes a name and text pair, in the order given; the signature
// accepts only text for these values.
core::CustomParams custom_params(const std::vector<std::pair<py::str, CallerObject>>& kwargs) {
  core::CustomParams out;
  for (const auto& [name, value] : kwargs) out.emplace_back(api::utf8(name), api::utf8(value));
  return out;
}

// Text, or the checked copy of a list or tuple of texts.
core::EbicsClient::OrderTypes order_types(const CallerObject& v) {
  // Three shapes: None for no filter, a single text, or the items of a list or tuple, each
  // converted to text; the spec refuses any item that is not text.
  if (v.is_none()) return std::monostate{};
  if (v.is_str()) return api::utf8(v);
  std::vector<std::string> out;
  for (const CallerObject& item : v.to_list()) out.push_back(api::utf8(item));
  return out;
}

// --- texts ------------------------------------------------------------------------------------

constexpr const char* kClientDoc = "Main EBICS client class.";
constexpr const char* kInitDoc =
    "Initializes the EBICS client instance.\n\n"
    ":param bank: An instance of :class:`EbicsBank`.\n"
    ":param user: An instance of :class:`EbicsUser`. If you pass a list\n"
    "    of users, a signature for each user is added to an upload\n"
    "    request (not supported yet).\n"
    ":param version: The EBICS protocol version (H003 or H004).\n"
    "    It is strongly recommended to use version H004 (2.5).\n"
    "    When using version H003 (2.4) the client is responsible\n"
    "    to generate the required order ids, which must be\n"
    "    implemented by your application (see :meth:`EbicsBank._next_order_id`).";
// Shared by the dated downloads, PTK and FDL, which append it to their own docstrings.
constexpr const char* kDateDoc =
    ":param start: The start date of requested transactions.\n"
    "    Can be a date object or an ISO8601 formatted string.\n"
    ":param end: The end date of requested transactions.\n"
    "    Can be a date object or an ISO8601 formatted string.\n";

std::string join(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

// The text of a special method's docstring, after its text signature.
std::string_view slot_text(std::string_view name) {
  // The text after the first "\n--\n\n" separator, which is five characters long, so only Python's
  // description remains without the text signature.
  std::string_view doc = api::slot_doc(name);
  return doc.substr(doc.find("\n--\n\n") + 5);
}

}  // namespace

// --- the class ----------------------------------------------------------------------------------

void init_client(py::module_& m) {
  // EbicsBank and EbicsUser must already be set on m; these handles are used to check the
  // constructor's bank and user arguments.
  py::handle bank_class = m.attr("EbicsBank"), user_class = m.attr("EbicsUser");
  const Spec str{api::cls(api::t_str())};
  const Spec bytes{api::cls(api::t_bytes())};
  const Spec boolean{api::cls(api::t_bool())};
  const Spec integer{api::cls(api::t_int())};
  const Spec params{api::cls(api::t_dict()), api::cls(api::t_list()), api::cls(api::t_tuple())};
  const Spec date{api::cls(api::t_str()), api::cls(api::t_date()), api::cls(api::t_datetime())};
  // Text, or a tuple or list whose every item is text.
  const Spec types{api::cls(api::t_str()), api::containers({{py::reinterpret_borrow<py::object>(api::t_tuple()), str},
                                                            {py::reinterpret_borrow<py::object>(api::t_list()), str}})};

  // dynamic_attr lets instances take new attributes, which the compatibility factory below relies
  // on when it sets save_keys, hostid and the others on the client it returns.
  ClientClass cls(m, "EbicsClient", py::dynamic_attr(), kClientDoc);
  // Class defaults that the hooks read at each call; _recent_uploads is one list on the class,
  // shared by every client unless replaced.
  cls.attr("_test") = py::bool_(false);
  cls.attr("_recent_uploads") = py::list();
  py::dict versions;
  // Maps each protocol version to its XML namespace, as the core gives it.
  for (const char* v : {"H003", "H004"}) versions[v] = core::xml_namespace(v);
  cls.attr("_PROTOCOL_VERSIONS") = versions;
  cls.attr("_DISTINCT_ORDER_PARAMS") = distinct_order_params();

  api::def_init(
      cls,
      std::move(api::Signature("EbicsClient.__init__", {P("bank"), P("user"), P("version", py::str("H004"))})
                    .accepts("bank", {api::cls(bank_class)})
                    .accepts("user", {api::cls(user_class), api::lit(py::none())})
                    .accepts("version", {api::lit(py::str("H003")), api::lit(py::str("H004"))})),
      [](Call& c) {
        // A None user becomes a null core user; the caller's objects c[0] and c[1] are kept as
        // well, for the bank and user properties.
        core::BankPtr bank = bank_from_python(c[0]);
        core::UserPtr user = c[1].is_none() ? nullptr : user_from_python(c[1]);
        return std::make_shared<PyClient>(c[0], c[1], std::move(bank), std::move(user), api::utf8(c[2]));
      },
      kInitDoc);

  // --- properties ---
  api::def_readonly<PyClient>(
      cls, "version", [](const PyClient& c) -> py::object { return api::text(c.version()); },
      "The EBICS protocol version (read-only).");
  // Returns the very object the caller passed as bank, not a copy.
  api::def_readonly<PyClient>(
      cls, "bank", [](const PyClient& c) { return c.py_bank().pass_on(); }, "The EBICS bank (read-only).");
  api::def_readonly<PyClient>(
      cls, "user", [](const PyClient& c) { return c.py_user().pass_on(); }, "The EBICS user (read-only).");
  // None while the core holds no transaction id.
  api::def_readonly<PyClient>(
      cls, "last_trans_id", [](const PyClient& c) { return api::text_or_none(c.last_trans_id()); },
      "This attribute stores the transaction id of the last download process (read-only).");
  // The setter takes the truth of any value: 0 turns the check off and the text "no" turns it on.
  api::def_property<PyClient>(
      cls, "check_ssl_certificates", [](const PyClient& c) -> py::object { return py::bool_(c.check_ssl()); },
      [](PyClient& c, const CallerObject& v) { c.set_check_ssl(v.truth()); },
      "Flag whether remote SSL certificates should be checked for validity or not. The default value is True.");
  // The setter goes through timeout_value, so 2.5 is stored as 2 and a value past the C++ range
  // raises OverflowError.
  api::def_property<PyClient>(
      cls, "timeout", [](const PyClient& c) -> py::object { return py::int_(c.timeout_seconds()); },
      [](PyClient& c, const CallerObject& v) { c.set_timeout(timeout_value(v)); },
      "The timeout in seconds for EBICS connections (default: 30).");
  // Like check_ssl_certificates, the setter stores the truth of any value.
  api::def_property<PyClient>(
      cls, "suppress_no_data_error",
      [](const PyClient& c) -> py::object { return py::bool_(c.suppress_no_data_error()); },
      [](PyClient& c, const CallerObject& v) { c.set_suppress_no_data_error(v.truth()); },
      "Flag whether to suppress exceptions if no download data is available or not. The default value is False. "
      "If set to True, download methods return None in the case that no download data is available.");
  // A new list of the pending receipt ids at each read; changing it does not change the client.
  api::def_readonly<PyClient>(cls, "_trans_ids", [](const PyClient& c) -> py::object {
    py::list out;
    for (const auto& id : c.pending_receipts()) out.append(api::text(id));
    return out;
  });

  api::def_method<PyClient>(cls, api::Signature("EbicsClient._get_order_id", {}),
                            [](PyClient& c, Call&) -> py::object { return api::text_or_none(c.order_id()); });

  // --- the transactions ---
  // Their arguments are converted one by one, in the signature's order, so
  // that the first bad one raises.
  api::def_method<PyClient>(
      cls,
      std::move(api::Signature("EbicsClient.upload",
                               {P("order_type"), P("data"), P("params", py::none()), P("prehashed", py::bool_(false))})
                    .accepts("order_type", str)
                    .accepts("data", bytes)
                    .accepts("params", params)
                    .accepts("prehashed", boolean)),
      [](PyClient& c, Call& a) -> py::object {
        // The order type and params are converted first; data is read as a view of the caller's
        // bytes, which the call keeps alive.
        std::string order_type = api::utf8(a[0]);
        xml::Dict params = element_dict(a[2]);
        return api::text_or_none(c.upload(order_type, api::bytes_view(a[1]), params, a[3].truth()));
      },
      "Performs an arbitrary EBICS upload request.\n\n"
      ":param order_type: The id of the intended order type.\n"
      ":param data: The data to be uploaded.\n"
      ":param params: A list or dict of parameters which are added\n"
      "    to the EBICS request.\n"
      ":param prehashed: Flag, whether *data* contains a prehashed\n"
      "    value or not.\n"
      ":returns: The id of the uploaded order if applicable.");
  // The data is returned as raw bytes, or None when nothing was downloaded; no shape is applied.
  api::def_method<PyClient>(
      cls,
      std::move(api::Signature("EbicsClient.download", {P("order_type"), P("params", py::none())})
                    .accepts("order_type", str)
                    .accepts("params", params)),
      [](PyClient& c, Call& a) -> py::object {
        std::string order_type = api::utf8(a[0]);
        xml::Dict params = element_dict(a[1]);
        return raw(c.download(order_type, params));
      },
      "Performs an arbitrary EBICS download request.\n\n"
      "New in v7.5.0: Any pending receipts are now confirmed at the end of\n"
      "a with block or by calling :meth:`confirm_download`.\n\n"
      ":param order_type: The id of the intended order type.\n"
      ":param params: A list or dict of parameters which are added\n"
      "    to the EBICS request.\n"
      ":returns: The downloaded data. The returned transaction\n"
      "    id is stored in the attribute :attr:`last_trans_id`.");
  api::def_method<PyClient>(
      cls,
      std::move(
          api::Signature("EbicsClient.confirm_download", {P("trans_id", py::none()), P("success", py::bool_(true))})
              .accepts("trans_id", str)
              .accepts("success", boolean)),
      [](PyClient& c, Call& a) -> py::object {
        // A None trans_id becomes empty text, which per the docstring confirms every pending
        // download.
        c.confirm_download(opt_text(a[0]), a[1].truth());
        return py::none();
      },
      "Confirms the receipt of pending downloads.\n\n"
      ":param trans_id: The transaction id of the download (see :attr:`last_trans_id`).\n"
      "    If not specified, all pending downloads are confirmed.\n"
      ":param success: Informs the EBICS server whether the downloaded data\n"
      "    was successfully processed or not.");
  // Returns the client itself, so "with client:" binds the client.
  api::def_special_of(cls, "__enter__", [](const CallerObject& self) { return self.pass_on(); });
  api::def_method<PyClient>(
      cls, api::Signature("EbicsClient.__exit__", {P("exc_type"), P("exc_val"), P("exc_tb")}),
      [](PyClient& c, Call& a) -> py::object {
        // Confirms every pending download; success is True only when the block ended without an
        // exception. Returning None lets any exception from the block go on.
        c.confirm_download({}, a[0].is_none());
        return py::none();
      },
      slot_text("__exit__"));

  // The key-management orders stand here among the methods.
  add_keymgmt_methods(cls);

  // --- statements, reports and parameters ---
  using DatedDownload = Downloaded (core::EbicsClient::*)(const core::DateArg&, const core::DateArg&);
  using PlainDownload = Downloaded (core::EbicsClient::*)();
  using Shape = py::object (*)(Downloaded, bool);
  // Registers a download with start, end and parsed. The inner lambda copies the member pointer
  // and the shape, since it outlives init_client; cls is used by reference only while registering.
  auto dated = [&](const char* name, DatedDownload method, Shape shape, const char* what) {
    api::def_method<PyClient>(
        cls,
        std::move(api::Signature(std::string("EbicsClient.") + name,
                                 {P("start", py::none()), P("end", py::none()), P("parsed", py::bool_(false))})
                      .accepts("start", date)
                      .accepts("end", date)
                      .accepts("parsed", boolean)),
        [method, shape](PyClient& c, Call& a) -> py::object {
          // Both dates are converted before the download starts.
          core::DateArg start = date_arg(a[0]), end = date_arg(a[1]);
          return shape((c.*method)(start, end), a[2].truth());
        },
        join(what, join("\n\n", kDateDoc)) + ":param parsed: Flag whether the received data should be parsed.\n");
  };
  // The same for downloads that take no dates, only parsed.
  auto plain = [&](const char* name, PlainDownload method, Shape shape, const char* what) {
    api::def_method<PyClient>(
        cls,
        std::move(api::Signature(std::string("EbicsClient.") + name, {P("parsed", py::bool_(false))})
                      .accepts("parsed", boolean)),
        [method, shape](PyClient& c, Call& a) -> py::object { return shape((c.*method)(), a[0].truth()); },
        join(what, "\n\n:param parsed: Flag whether the received data should be parsed.\n"));
  };
  dated("STA", &core::EbicsClient::STA, statements, "Downloads the bank account statement in SWIFT format (MT940).");
  dated("VMK", &core::EbicsClient::VMK, statements,
        "Downloads the interim transaction report in SWIFT format (MT942).");
  // PTK takes no parsed flag: its text report is always returned raw.
  api::def_method<PyClient>(
      cls,
      std::move(api::Signature("EbicsClient.PTK", {P("start", py::none()), P("end", py::none())})
                    .accepts("start", date)
                    .accepts("end", date)),
      [](PyClient& c, Call& a) -> py::object {
        core::DateArg start = date_arg(a[0]), end = date_arg(a[1]);
        return raw(c.PTK(start, end));
      },
      join("Downloads the customer usage report in text format.\n\n", kDateDoc));
  // Parsed XML, as an element dict, or raw bytes.
  dated("HAC", &core::EbicsClient::HAC, xml_document, "Downloads the customer usage report in XML format.");
  plain("HKD", &core::EbicsClient::HKD, xml_document, "Downloads the customer properties and settings.");
  plain("HTD", &core::EbicsClient::HTD, xml_document, "Downloads the user properties and settings.");
  plain("HPD", &core::EbicsClient::HPD, xml_document, "Downloads the available bank parameters.");
  plain("HAA", &core::EbicsClient::HAA, xml_document, "Downloads the available order types.");
  // The camt reports come as zip archives: a dict of members, parsed into element dicts only when
  // parsed is true.
  dated("C52", &core::EbicsClient::C52, zip_archive, "Downloads Bank to Customer Account Reports (camt.52)");
  dated("C53", &core::EbicsClient::C53, zip_archive, "Downloads Bank to Customer Statements (camt.53)");
  dated("C54", &core::EbicsClient::C54, zip_archive, "Downloads Bank to Customer Debit Credit Notifications (camt.54)");

  // --- payment uploads ---
  auto payment = [&](const char* name, py::handle object_class, const char* doc) {
    // Copied into a std::string that the method's lambda owns, for the comparisons below.
    std::string order_type = name;
    api::def_method<PyClient>(
        cls,
        std::move(api::Signature(std::string("EbicsClient.") + name, {P("document")})
                      .accepts("document", {api::cls(api::t_str()), api::cls(api::t_bytes()), api::cls(object_class)})),
        [order_type](PyClient& c, Call& a) -> py::object {
          CallerObject document = a[0];
          // Text is encoded by its declaration, through Python's codec (or
          // the caller's own str class).
          if (document.is_str()) {
            // The encoding declared in the text decides the encoding; encode is called on the
            // caller's str, so the text may be encoded by a codec or str class written in Python.
            std::string encoding = xml::get_xml_encoding(api::utf8(document));
            document = document.call_method("encode", py::str(encoding));
          }
          // Bytes, given or just encoded, go to the method of the order type; payment is
          // registered only for CCT, CDD, CD1 and CDB, so the last case is CDB.
          if (document.is_bytes()) {
            std::string_view bytes = api::bytes_view(document);
            if (order_type == "CCT") return api::text_or_none(c.CCT(bytes));
            if (order_type == "CDD") return api::text_or_none(c.CDD(bytes));
            if (order_type == "CD1") return api::text_or_none(c.CD1(bytes));
            return api::text_or_none(c.CDB(bytes));
          }
          // A payment-file object: its scheme, then its rendered form (a
          // subclass may supply either in Python). A rendering that is no
          // bytes is refused as Python refuses a __bytes__ that returns
          // none: bytes() of an int would be that many zero bytes.
          if (order_type != "CCT")
            core::EbicsClient::check_payment_scheme(order_type, attr_of(document, "type").str_utf8());
          CallerObject rendered = document.call_method("render");
          if (!rendered.is_bytes())
            throw py::type_error("render() returned non-bytes (type " + rendered.type_name() + ")");
          // A rendered object is uploaded through upload_payment, raw bytes through the per-type
          // methods above.
          return api::text_or_none(c.upload_payment(order_type, api::bytes_view(rendered)));
        },
        join(doc,
             "\n\n:param document: The SEPA document to be uploaded either as\n"
             "    a raw XML string or a :class:`kestrum.sepa.SEPADirectDebit` /\n"
             "    :class:`kestrum.sepa.SEPACreditTransfer` object.\n"
             ":returns: The id of the uploaded order (OrderID)."));
  };
  payment("CCT", sepa_credit_transfer(), "Uploads a SEPA Credit Transfer document.");
  plain("CRZ", &core::EbicsClient::CRZ, zip_archive, "Downloads Payment Status Report for Credit Transfers.");
  payment("CDD", sepa_direct_debit(), "Uploads a SEPA Direct Debit document of type CORE.");
  payment("CD1", sepa_direct_debit(), "Uploads a SEPA Direct Debit document of type COR1 (obsolete).");
  payment("CDB", sepa_direct_debit(), "Uploads a SEPA Direct Debit document of type B2B.");
  plain("CDZ", &core::EbicsClient::CDZ, zip_archive, "Downloads Payment Status Report for Direct Debits.");

  // --- generic file transfer ---
  api::def_method<PyClient>(
      cls,
      std::move(api::Signature("EbicsClient.FUL", {P("filetype"), P("data"), P("country", py::none())}, "", "params")
                    .accepts("filetype", str)
                    .accepts("data", bytes)
                    .accepts("country", str)
                    .accepts("params", str)),
      [](PyClient& c, Call& a) -> py::object {
        // A None country becomes empty text; extra keyword arguments become custom order
        // parameters.
        std::string filetype = api::utf8(a[0]);
        std::string country = opt_text(a[2]);
        core::CustomParams params = custom_params(a.kwargs);
        return api::text_or_none(c.FUL(filetype, api::bytes_view(a[1]), country, params));
      },
      "Uploads a file in arbitrary format.\n\n"
      "*Not usable with EBICS 3.0 (H005)*\n\n"
      ":param filetype: The file type to upload.\n"
      ":param data: The file data to upload.\n"
      ":param country: The country code (ISO-3166 ALPHA 2)\n"
      "    if the specified file type is country-specific.\n"
      ":param \\*\\*params: Additional keyword arguments, collected in\n"
      "    *params*, are added as custom order parameters to the request.\n"
      "    Some banks in France require to upload a file in test mode\n"
      "    the first time: `TEST='TRUE'`\n"
      ":returns: The order id (OrderID).");
  api::def_method<PyClient>(
      cls,
      std::move(api::Signature("EbicsClient.FDL",
                               {P("filetype"), P("start", py::none()), P("end", py::none()), P("country", py::none())},
                               "", "params")
                    .accepts("filetype", str)
                    .accepts("start", date)
                    .accepts("end", date)
                    .accepts("country", str)
                    .accepts("params", str)),
      [](PyClient& c, Call& a) -> py::object {
        std::string filetype = api::utf8(a[0]);
        core::DateArg start = date_arg(a[1]), end = date_arg(a[2]);
        std::string country = opt_text(a[3]);
        core::CustomParams params = custom_params(a.kwargs);
        Downloaded data = c.FDL(filetype, start, end, country, params);
        // Data whose first four bytes core::is_zip recognises comes back as a dict of member
        // bytes, never parsed; anything else, or nothing, comes back through raw.
        if (data && core::is_zip(data->prefix(4))) return archive(*data, false);
        return raw(std::move(data));
      },
      join("Downloads a file in arbitrary format.\n\n"
           "*Not usable with EBICS 3.0 (H005)*\n\n"
           ":param filetype: The requested file type.\n",
           kDateDoc) +
          ":param country: The country code (ISO-3166 ALPHA 2)\n"
          "    if the specified file type is country-specific.\n"
          ":param \\*\\*params: Additional keyword arguments, collected in\n"
          "    *params*, are added as custom order parameters to the request.\n"
          ":returns: The requested file data.");

  // --- distributed signature ---
  auto overview = [&](const char* name, bool hvz) {
    // HVU and HVZ share one signature; hvz picks both the core method and the docstring.
    api::def_method<PyClient>(
        cls,
        std::move(api::Signature(std::string("EbicsClient.") + name,
                                 {P("ordertypes", py::none()), P("parsed", py::bool_(false))})
                      .accepts("ordertypes", types)
                      .accepts("parsed", boolean)),
        [hvz](PyClient& c, Call& a) -> py::object {
          core::EbicsClient::OrderTypes t = order_types(a[0]);
          return xml_document(hvz ? c.HVZ(t) : c.HVU(t), a[1].truth());
        },
        hvz ? "This order type is similar to HVU, but includes the order details.\n\n"
              ":param ordertypes: A list of order types to filter.\n"
              ":param parsed: Flag whether the received XML data should be\n"
              "    parsed into a dictionary or not.\n"
              ":returns: A dictionary of the order details or the raw XML data."
            : "Downloads the list of orders awaiting further signatures.\n\n"
              ":param ordertypes: A list of order types to filter.\n"
              ":param parsed: Flag whether the received XML data should be\n"
              "    parsed into a dictionary or not.\n"
              ":returns: A dictionary of pending orders or the raw XML data.");
  };
  // Docstring pieces shared by HVD, HVT, HVE and HVS.
  const char* kHvParams =
      ":param orderid: The id of the order in question.\n"
      ":param ordertype: The type of the order in question. If not specified,\n"
      "    it is looked up in the overview of pending orders.\n";
  const char* kPartnerParam =
      ":param partnerid: The partner id of the order. If not specified,\n"
      "    the partner id of the current user is used.\n";
  overview("HVU", false);
  api::def_method<PyClient>(
      cls,
      std::move(api::Signature("EbicsClient.HVD", {P("orderid"), P("ordertype", py::none()), P("partnerid", py::none()),
                                                   P("parsed", py::bool_(false))})
                    .accepts("orderid", str)
                    .accepts("ordertype", str)
                    .accepts("partnerid", str)
                    .accepts("parsed", boolean)),
      [](PyClient& c, Call& a) -> py::object {
        // Empty ordertype and partnerid are left for the core to fill: the type from the overview
        // of pending orders, the partner from the current user, as the docstrings state.
        std::string orderid = api::utf8(a[0]), type = opt_text(a[1]), partner = opt_text(a[2]);
        const bool parsed = a[3].truth();
        return xml_document(c.HVD(orderid, type, partner), parsed);
      },
      join(join("Downloads the signature status of a pending order.\n\n", kHvParams), kPartnerParam) +
          ":param parsed: Flag whether the received XML data should be\n"
          "    parsed into a dictionary or not.\n"
          ":returns: A dictionary of the signature status or the raw XML data.");
  overview("HVZ", true);
  api::def_method<PyClient>(
      cls,
      std::move(api::Signature(
                    "EbicsClient.HVT",
                    {P("orderid"), P("ordertype", py::none()), P("source", py::bool_(false)), P("limit", py::int_(100)),
                     P("offset", py::int_(0)), P("partnerid", py::none()), P("parsed", py::bool_(false))})
                    .accepts("orderid", str)
                    .accepts("ordertype", str)
                    .accepts("source", boolean)
                    .accepts("limit", integer)
                    .accepts("offset", integer)
                    .accepts("partnerid", str)
                    .accepts("parsed", boolean)),
      [](PyClient& c, Call& a) -> py::object {
        std::string orderid = api::utf8(a[0]), type = opt_text(a[1]);
        const bool source = a[2].truth();
        // Both are converted with to_long, so a value past the C++ range raises instead of being
        // clamped.
        const long long limit = api::to_long(a[3]), offset = api::to_long(a[4]);
        std::string partner = opt_text(a[5]);
        const bool parsed = a[6].truth();
        return xml_document(c.HVT(orderid, type, source, limit, offset, partner), parsed);
      },
      join(join("Downloads the transaction details of a pending order.\n\n", kHvParams),
           ":param source: Boolean flag whether the original document of\n"
           "    the order should be returned or just a summary of the\n"
           "    corresponding transactions.\n"
           ":param limit: Constrains the number of transactions returned.\n"
           "    Only applicable if *source* evaluates to ``False``.\n"
           ":param offset: Specifies the offset of the first transaction to\n"
           "    return. Only applicable if *source* evaluates to ``False``.\n") +
          kPartnerParam +
          ":param parsed: Flag whether the received XML data should be\n"
          "    parsed into a dictionary or not.\n"
          ":returns: A dictionary of the transaction details or the raw XML data.");
  // Registers HVE (sign) or HVS (cancel); both take the same arguments and differ only in the core
  // method and the first line of the docstring.
  auto sign = [&](const char* name, bool cancel) {
    api::def_method<PyClient>(
        cls,
        std::move(api::Signature(
                      std::string("EbicsClient.") + name,
                      {P("orderid"), P("ordertype", py::none()), P("hash", py::none()), P("partnerid", py::none())})
                      .accepts("orderid", str)
                      .accepts("ordertype", str)
                      .accepts("hash", str)
                      .accepts("partnerid", str)),
        [cancel](PyClient& c, Call& a) -> py::object {
          // A None hash becomes empty text, which per the docstring makes the hash come from an
          // HVZ order.
          std::string orderid = api::utf8(a[0]), type = opt_text(a[1]), hash = opt_text(a[2]), partner = opt_text(a[3]);
          return api::text_or_none(cancel ? c.HVS(orderid, type, hash, partner) : c.HVE(orderid, type, hash, partner));
        },
        join(join(cancel ? "Cancels an order awaiting further signatures.\n\n"
                         : "Signs a pending order of another subscriber.\n\n",
                  kHvParams),
             ":param hash: The base64 encoded hash of the order to be signed.\n"
             "    If not specified, the corresponding hash is detected by\n"
             "    calling the EBICS order HVZ.\n") +
            kPartnerParam + ":returns: The id of the uploaded order if applicable.");
  };
  sign("HVE", false);
  sign("HVS", true);
  // Returns the order id as text, or None.
  api::def_method<PyClient>(
      cls, api::Signature("EbicsClient.SPR", {}),
      [](PyClient& c, Call&) -> py::object { return api::text_or_none(c.SPR()); },
      "Locks the EBICS access of the current user.");

  // EbicsClient is published before the factory, which looks it up on the module at each call.
  api::publish(m, "EbicsClient", cls);

  // --- the compatibility factory ---
  auto compat =
      std::move(api::Signature("EbicsClientCompat", {P("keys"), P("passphrase"), P("url"), P("hostid"), P("partnerid"),
                                                     P("userid"), P("systemid", py::none()),
                                                     P("keyversion", py::str("A006")), P("version", py::str("H004"))})
                    .accepts("keys", {api::cls(api::t_str()), api::cls(api::t_dict())})
                    .accepts("passphrase", str)
                    .accepts("url", str)
                    .accepts("hostid", str)
                    .accepts("partnerid", str)
                    .accepts("userid", str)
                    .accepts("systemid", str)
                    .accepts("keyversion", {api::lit(py::str("A005")), api::lit(py::str("A006"))})
                    .accepts("version", {api::lit(py::str("H004"))}));
  // The classes are read from the module at call time (an application may
  // replace them), and so are the attributes of what they make.
  CallerObject module = m;
  // Each step looks its class up on the captured module at call time, so a replaced EbicsKeyRing,
  // EbicsBank, EbicsUser or EbicsClient is the one used.
  api::def(
      m, std::move(compat),
      [module](Call& a) -> py::object {
        CallerObject keyring = module.attr("EbicsKeyRing").call(a[0], a[1]);
        // The bank takes hostid (a[3]) before url (a[2]), unlike the order of the factory's
        // parameters.
        CallerObject bank = module.attr("EbicsBank").call(keyring, a[3], a[2]);
        CallerObject user = module.attr("EbicsUser").call(keyring, a[4], a[5], a[6]);
        // Keys are made, of the given key version, only when the user holds none yet; a user with
        // keys keeps them.
        if (user.attr("_keys").len() == 0) user.call_method("create_keys", a[7]);
        CallerObject client = module.attr("EbicsClient").call(bank, user, a[8]);
        // These set values on the new instance as they are at creation time: methods bound to the
        // keyring, bank and user, and their current attribute values. Rebinding an attribute of
        // the bank or user later does not change the client's copy.
        client.set_attr("save_keys", keyring.attr("save"));
        client.set_attr("activate_bank_keys", bank.attr("activate_keys"));
        client.set_attr("change_passphrase", keyring.attr("change_passphrase"));
        client.set_attr("create_ini_letter", user.attr("create_ini_letter"));
        client.set_attr("keyfile", keyring.attr("keyfile"));
        client.set_attr("hostid", bank.attr("hostid"));
        client.set_attr("url", bank.attr("url"));
        client.set_attr("partnerid", user.attr("partnerid"));
        client.set_attr("userid", user.attr("userid"));
        client.set_attr("systemid", user.attr("systemid"));
        // The instance itself is returned, with the attributes set above.
        return client.pass_on();
      },
      "Ebics client class with compatibility to the previous interface.\n\n"
      "*This class is deprecated and should not be used for new developments!*\n\n"
      ":param keys: The path to a key file or a dictionary of keys.\n"
      ":param passphrase: The passphrase by which all private keys are encrypted.\n"
      ":param url: The URL of the EBICS server.\n"
      ":param hostid: The HostID of the bank.\n"
      ":param partnerid: The PartnerID (customer id).\n"
      ":param userid: The UserID (subscriber id).\n"
      ":param systemid: The SystemID (usually not used).\n"
      ":param keyversion: The key version of the electronic signature.\n"
      "    Supported versions are *A005* (based on RSASSA-PKCS1-v1_5)\n"
      "    and *A006* (based on RSASSA-PSS).\n"
      ":param version: The EBICS protocol version (only H004 supported).\n"
      ":returns: An :class:`EbicsClient` instance.");
  // Reads the factory back from m, where api::def has just registered it, and publishes it.
  api::publish(m, "EbicsClientCompat", m.attr("EbicsClientCompat"));
}

}  // namespace kestrum::ebics_module
