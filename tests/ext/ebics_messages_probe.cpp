// Test-only module: the EBICS request layer driven from Python over a client
// made of plain Python objects (client.version, client.bank.hostid/url/_keys,
// client.user.partnerid/userid/systemid/_manual_approval/_keys,
// client.timeout, client.check_ssl_certificates, client._test,
// client._DISTINCT_ORDER_PARAMS), read when the layer reads them. Keys are
// EbicsKey objects of this module (the same bindings as kestrum.ebics).
#include <pybind11/pybind11.h>

#include "ebics/keys/ebics_key.hpp"
#include "ebics/messages/requests.hpp"
#include "ebics/messages/signature.hpp"
#include "ebics/messages/transport.hpp"
#include "ebics/setup/setup.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/errors.hpp"
#include "modules/ebics/ebics_module.hpp"
#include "xml/serialize.hpp"

namespace py = pybind11;
using namespace kestrum::py_api;
namespace core = kestrum::ebics;
namespace ebics = kestrum::ebics_module;

namespace {

// Turns a Python EbicsKey object into the core key; the context's bank and user key lookups and
// public_key all go through here.
core::EbicsKeyPtr key_of(const CallerObject& k) { return ebics::key_from_python(k); }

// Reads nothing ahead of time: each override walks the client's attributes when the request layer
// calls it, so a test can change the client between calls and later requests see the new values.
class PyContext final : public ebics::UnlockedPostContext {
 public:
  // Holding the client as a py::object keeps it alive for as long as any request built on this
  // context.
  explicit PyContext(py::object client) : c_(std::move(client)) {}
  std::string version() const override { return utf8(py::str(c_.attr("version"))); }
  std::string host_id() const override { return utf8(py::str(c_.attr("bank").attr("hostid"))); }
  // A falsy url (None or an empty string) becomes an empty string rather than the text "None";
  // system_id below follows the same rule.
  std::string url() const override {
    py::object url = c_.attr("bank").attr("url");
    return py::bool_(url) ? utf8(py::str(url)) : std::string();
  }
  size_t bank_key_count() const override { return py::len(c_.attr("bank").attr("_keys")); }
  // The key type is one character used as a string index into bank._keys, so type 'X' looks up
  // bank._keys["X"].
  core::EbicsKeyPtr bank_key(char type) const override {
    return key_of(c_.attr("bank").attr("_keys")[py::str(std::string(1, type))]);
  }
  std::string partner_id() const override { return utf8(py::str(user().attr("partnerid"))); }
  std::string user_id() const override { return utf8(py::str(user().attr("userid"))); }
  std::string system_id() const override {
    py::object s = user().attr("systemid");
    return py::bool_(s) ? utf8(py::str(s)) : std::string();
  }
  bool manual_approval() const override { return py::bool_(user().attr("_manual_approval")); }
  core::EbicsKeyPtr user_key(char type) const override {
    return key_of(user().attr("_keys")[py::str(std::string(1, type))]);
  }
  // None means no timeout; any other value must convert to a float, or pybind11's cast throws.
  std::optional<double> timeout() const override {
    py::object t = c_.attr("timeout");
    if (t.is_none()) return std::nullopt;
    return t.cast<double>();
  }
  bool check_ssl_certificates() const override { return py::bool_(c_.attr("check_ssl_certificates")); }
  bool dry_run() const override { return py::bool_(c_.attr("_test")); }
  // A client without _DISTINCT_ORDER_PARAMS falls back to the module's default table, which is
  // also exported as distinct_order_params at the end of module set-up.
  std::string order_params_style(std::string_view order_type) const override {
    py::object table = py::getattr(c_, "_DISTINCT_ORDER_PARAMS", ebics::distinct_order_params());
    return ebics::order_params_style(table, order_type);
  }

 private:
  py::object user() const { return c_.attr("user"); }
  py::object c_;
};

// Owning the core request through a unique_ptr makes the Python Request the only owner of it.
struct Request {
  std::unique_ptr<core::EbicsRequest> r;
};

struct Answer {
  core::Response response;
};

// Each factory call builds its own shared context around the given client.
core::ClientContextPtr context(const CallerObject& client) { return std::make_shared<PyContext>(client.pass_on()); }

// Bytes are passed through unchanged; any other value is taken as its str() in UTF-8.
std::string str_arg(const CallerObject& v) { return v.is_bytes() ? raw_bytes(v) : v.str_utf8(); }
// A falsy argument (None, "", b"") gives an empty string, which is how optional ids such as
// order_id reach the core when they are not given.
std::string opt_arg(const CallerObject& v) { return v.truth() ? str_arg(v) : std::string(); }

// One factory per request class, with its parameters and defaults.
template <class Build>
void request_class(py::module_& m, const char* name, std::vector<Param> params, Build build) {
  // Putting "client" first means c[0] is always the client and the request's own parameters start
  // at c[1]; for EbicsUnsecuredRequest, c[1] is order_type, c[2] data and c[3] order_id.
  params.insert(params.begin(), P("client"));
  def(m, Signature(name, std::move(params)), [build](Call& c) {
    auto ctx = context(c[0]);
    return py::cast(Request{std::make_unique<core::EbicsRequest>(build(ctx, c))});
  });
}

}  // namespace

PYBIND11_MODULE(_kestrum_ebics_messages, m) {
  py::options options;
  // Turns off pybind11's generated signatures, since each function states its own through
  // Signature.
  options.disable_function_signatures();
  register_error_translation();
  // Importing kestrum.ebics here loads it before any binding below can raise an error.
  ebics::adopt_errors(py::module_::import("kestrum.ebics"));

  ebics::register_key_errors();
  ebics::init_keys(m);
  ebics::init_coding(m);
  // The public half of a key, as the bank's keys are held.
  def(m, Signature("public_key", {P("key")}), [](Call& c) {
    // Rebuilds the key from its version and public DER only, with no third value, so the result
    // holds no private half.
    core::EbicsKeyPtr key = key_of(c[0]);
    return ebics::key_to_python(core::EbicsKey::from_bytes(key->version(), key->key()->public_der(), std::nullopt));
  });

  py::class_<Answer>(m, "Response")
      .def_property_readonly("bytes", [](const Answer& a) { return py::bytes(a.response.bytes()); })
      .def_property_readonly("verified", [](const Answer& a) { return a.response.verified(); })
      .def("text",
           [](const Answer& a, const std::string& path) -> py::object {
             // A path that is absent from the response gives None rather than an error.
             auto t = a.response.text(path);
             return t ? py::object(text(*t)) : py::none();
           })
      .def("order_data", [](const Answer& a) -> py::object {
        auto t = a.response.order_data();
        return t ? py::object(text(*t)) : py::none();
      });

  // send returns a fresh Response each time, while render and document leave the request
  // unchanged.
  py::class_<Request>(m, "Request")
      .def(
          "render", [](Request& r, bool prettify) { return py::bytes(r.r->render(prettify)); },
          py::arg("prettify") = false)
      .def("send", [](Request& r) { return Answer{r.r->send()}; })
      .def_property_readonly("tag", [](const Request& r) { return r.r->xml().tag(); })
      .def_property_readonly("document", [](const Request& r) { return py::bytes(kestrum::xml::render(r.r->xml())); });

  // HEV takes nothing but the client.
  request_class(m, "EbicsHEVRequest", {}, [](auto ctx, Call&) { return core::EbicsRequest::hev(ctx); });
  request_class(m, "EbicsUnsecuredRequest", {P("order_type"), P("data"), P("order_id", py::none())},
                [](auto ctx, Call& c) {
                  return core::EbicsRequest::unsecured(ctx, str_arg(c[1]), str_arg(c[2]), opt_arg(c[3]));
                });
  request_class(m, "EbicsUnsignedRequest", {P("order_type"), P("sig_data"), P("data")}, [](auto ctx, Call& c) {
    return core::EbicsRequest::unsigned_request(ctx, str_arg(c[1]), str_arg(c[2]), str_arg(c[3]));
  });
  request_class(m, "EbicsNoPubKeyDigestsRequest", {P("order_type")},
                [](auto ctx, Call& c) { return core::EbicsRequest::no_pub_key_digests(ctx, str_arg(c[1])); });
  request_class(m, "EbicsRequestUploadInit",
                {P("order_type"), P("trans_key"), P("num_seg"), P("sig_data"), P("params", py::none()),
                 P("order_id", py::none())},
                [](auto ctx, Call& c) {
                  // trans_key is always read as raw bytes, never as text, and num_seg must be an
                  // integer; params goes through element_dict, with None as its default.
                  return core::EbicsRequest::upload_init(ctx, str_arg(c[1]), raw_bytes(c[2]), to_long(c[3]),
                                                         str_arg(c[4]), ebics::element_dict(c[5]), opt_arg(c[6]));
                });
  request_class(m, "EbicsRequestUploadTransfer", {P("trans_id"), P("data"), P("seg_num"), P("last")},
                [](auto ctx, Call& c) {
                  // last takes the truth value of any object, so 1 or a non-empty string counts as
                  // the last segment.
                  return core::EbicsRequest::upload_transfer(ctx, str_arg(c[1]), str_arg(c[2]), to_long(c[3]),
                                                             c[4].truth());
                });
  request_class(m, "EbicsRequestDownloadInit", {P("order_type"), P("params", py::none())}, [](auto ctx, Call& c) {
    return core::EbicsRequest::download_init(ctx, str_arg(c[1]), ebics::element_dict(c[2]));
  });
  request_class(m, "EbicsRequestDownloadTransfer", {P("trans_id"), P("seg_num"), P("num_segments")},
                [](auto ctx, Call& c) {
                  return core::EbicsRequest::download_transfer(ctx, str_arg(c[1]), str_arg(c[2]), str_arg(c[3]));
                });
  request_class(m, "EbicsRequestDownloadConfirm", {P("trans_id"), P("code")}, [](auto ctx, Call& c) {
    return core::EbicsRequest::download_receipt(ctx, str_arg(c[1]), str_arg(c[2]));
  });

  def(m, Signature("UserSignatureData", {P("client"), P("data"), P("prehashed", py::bool_(false))}), [](Call& c) {
    auto ctx = context(c[0]);
    // prehashed is passed on as the truth value of its argument, and the result is the rendered
    // root element of the built document.
    kestrum::xml::Document doc = core::user_signature_data(*ctx, raw_bytes(c[1]), c[2].truth());
    return py::bytes(kestrum::xml::render(doc.root()));
  });

  def(m,
      Signature("urlopen", {P("url"), P("data", py::none()), P("verified", py::bool_(true)), P("timeout", py::none())}),
      [](Call& c) {
        // All arguments are converted while the GIL is held, because the request below runs
        // without it and must touch no Python objects.
        std::string url = c[0].str_utf8();
        std::optional<std::string> data;
        if (!c[1].is_none()) data = raw_bytes(c[1]);
        bool verified = c[2].truth();
        std::optional<double> timeout;
        if (!c[3].is_none()) timeout = to_double(c[3]);
        core::HttpResponse r = kestrum::py_api::without_gil([&] {
          // The string_view points into the local data, which outlives this call; no data means no
          // request body.
          return core::urlopen(url, data ? std::optional<std::string_view>(*data) : std::nullopt, verified, timeout);
        });
        return py::make_tuple(r.status, py::bytes(r.body));
      });

  // The masking of the DEBUG records, for the time-bomb benchmark.
  def(m, Signature("mask_for_log", {P("document")}), [](Call& c) {
    // The document is copied out of the Python object before the GIL is released, so the masking
    // runs only on the C++ copy.
    std::string document = raw_bytes(c[0]);
    std::string masked = kestrum::py_api::without_gil([&] { return core::mask_for_log(document); });
    return py::str(masked);
  });

  def(m, Signature("set_ca_file", {P("path")}), [](Call& c) {
    // Sets a default shared by the whole process; ca_file reads the same value back.
    core::set_default_ca_file(c[0].str_utf8());
    return py::none();
  });
  def(m, Signature("ca_file", {}), [](Call&) { return py::str(core::default_ca_file()); });
  m.attr("distinct_order_params") = ebics::distinct_order_params();
}
