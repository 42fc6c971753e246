// The key-management orders of EbicsClient (HEV, INI, HIA, H3K, PUB, HCA,
// HCS, HPB). Each runs in the core without the GIL: key generation, the
// exchanges and the key file take their time, and whatever Python the core
// reaches on the way (the bank's order-id hook, a caller's dictionary as key
// ring, the dry-run switch, logging) takes the GIL itself.
#include <pybind11/pybind11.h>

#include "ebics/keymgmt/orders.hpp"
#include "modules/common/accepts.hpp"
#include "modules/common/convert.hpp"
#include "modules/common/entry.hpp"
#include "modules/common/threads.hpp"
#include "modules/ebics/client_module.hpp"

namespace kestrum::ebics_module {

namespace api = kestrum::py_api;
namespace core = kestrum::ebics;
using api::Call;
using api::P;
using api::Spec;

namespace {

// A bit length as the key generator takes it: one beyond the range of a
// long long lies beyond the generator's range too, and gets its refusal.
long long bitlength(const api::CallerObject& v) { return api::to_long_clamped(v); }

// Shared by PUB, HCA and HCS, the three orders that take a bitlength; the range it names is
// enforced by the key generator, not by these bindings.
constexpr const char* kBitlengthDoc =
    ":param bitlength: The bit length of the generated keys. The\n"
    "    value must be between 1536 and 4096 (default is 2048).\n";
// Shared by PUB and HCS, the two orders that make a new signature key; the two versions it names
// are the literals of the `versions` spec below.
constexpr const char* kKeyversionDoc =
    ":param keyversion: The key version of the electronic signature.\n"
    "    Supported versions are *A005* (based on RSASSA-PKCS1-v1_5)\n"
    "    and *A006* (based on RSASSA-PSS). If not specified, the\n"
    "    version of the current signature key is used.\n";
// Appended last to every order that returns an order id, after that order's own summary and
// parameter lines.
constexpr const char* kOrderIdDoc = ":returns: The assigned order id.";

// Joins docstring pieces in the given order, so each method's text is its own summary followed by
// the shared parameter and return lines.
std::string text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

}  // namespace

// Adds the eight key-management orders as methods of the client class. Each one converts its
// arguments while holding the GIL, runs the core order inside without_gil, and builds the Python
// result only once the GIL is back.
void add_keymgmt_methods(ClientClass& cls) {
  // Only int instances pass as bitlength; the value's range is left to bitlength() and the key
  // generator.
  const Spec integer{api::cls(api::t_int())};
  // keyversion is checked against these two literal texts.
  const Spec versions{api::lit(py::str("A005")), api::lit(py::str("A006"))};

  api::def_method<PyClient>(
      cls, api::Signature("EbicsClient.HEV", {}),
      [](PyClient& c, Call&) -> py::object {
        // The version table is read in the core first; the dict is built afterwards, because
        // making Python objects needs the GIL.
        core::VersionTable table = api::without_gil([&] { return core::HEV(c); });
        py::dict out;
        // Either side of a pair may be absent in the table, and an absent side becomes None.
        for (const auto& [protocol, number] : table) out[api::text_or_none(protocol)] = api::text_or_none(number);
        return out;
      },
      "Returns a dictionary of supported protocol versions.");
  api::def_method<PyClient>(
      cls, api::Signature("EbicsClient.INI", {}),
      [](PyClient& c, Call&) -> py::object {
        // The order id comes back as text, or as None when the core gives none; HIA, H3K, PUB, HCA
        // and HCS return theirs the same way.
        return api::text_or_none(api::without_gil([&] { return core::INI(c); }));
      },
      text({"Sends the public key of the electronic signature.\n\n", kOrderIdDoc}));
  api::def_method<PyClient>(
      cls, api::Signature("EbicsClient.HIA", {}),
      [](PyClient& c, Call&) -> py::object {
        return api::text_or_none(api::without_gil([&] { return core::HIA(c); }));
      },
      text({"Sends the public authentication (X002) and encryption (E002) keys.\n\n", kOrderIdDoc}));
  api::def_method<PyClient>(
      cls, api::Signature("EbicsClient.H3K", {}),
      [](PyClient& c, Call&) -> py::object {
        return api::text_or_none(api::without_gil([&] { return core::H3K(c); }));
      },
      text({"Sends the public key of the electronic signature, the public\n"
            "authentication key and the encryption key based on certificates.\n"
            "At least the certificate for the signature key must be signed\n"
            "by a certification authority (CA) or the bank itself.\n\n",
            kOrderIdDoc}));
  // PUB and HCS share the same argument specs, with the bit length first and the version second,
  // as a[0] and a[1] read them.
  api::def_method<PyClient>(
      cls,
      std::move(api::Signature("EbicsClient.PUB", {P("bitlength", py::int_(2048)), P("keyversion", py::none())})
                    .accepts("bitlength", integer)
                    .accepts("keyversion", versions)),
      [](PyClient& c, Call& a) -> py::object {
        // Converted before the GIL is released, because reading a Python int needs it.
        long long bits = bitlength(a[0]);
        // None becomes an empty optional, and the core then keeps the version of the current
        // signature key.
        std::optional<std::string> version = api::utf8_or_none(a[1]);
        return api::text_or_none(api::without_gil([&] { return core::PUB(c, bits, version); }));
      },
      text({"Creates a new electronic signature key, transfers it to the bank\n"
            "and updates the user key ring.\n\n",
            kBitlengthDoc, kKeyversionDoc, kOrderIdDoc}));
  api::def_method<PyClient>(
      cls, std::move(api::Signature("EbicsClient.HCA", {P("bitlength", py::int_(2048))}).accepts("bitlength", integer)),
      [](PyClient& c, Call& a) -> py::object {
        long long bits = bitlength(a[0]);
        return api::text_or_none(api::without_gil([&] { return core::HCA(c, bits); }));
      },
      text({"Creates a new authentication and encryption key, transfers them\n"
            "to the bank and updates the user key ring.\n\n",
            kBitlengthDoc, kOrderIdDoc}));
  api::def_method<PyClient>(
      cls,
      std::move(api::Signature("EbicsClient.HCS", {P("bitlength", py::int_(2048)), P("keyversion", py::none())})
                    .accepts("bitlength", integer)
                    .accepts("keyversion", versions)),
      [](PyClient& c, Call& a) -> py::object {
        long long bits = bitlength(a[0]);
        std::optional<std::string> version = api::utf8_or_none(a[1]);
        return api::text_or_none(api::without_gil([&] { return core::HCS(c, bits, version); }));
      },
      text({"Creates a new signature, authentication and encryption key,\n"
            "transfers them to the bank and updates the user key ring.\n"
            "It acts like a combination of :func:`EbicsClient.PUB` and\n"
            ":func:`EbicsClient.HCA`.\n\n",
            kBitlengthDoc, kKeyversionDoc, kOrderIdDoc}));
  // Unlike the other orders, this one always returns text (the rendering of the received keys) and
  // never None.
  api::def_method<PyClient>(
      cls, api::Signature("EbicsClient.HPB", {}),
      [](PyClient& c, Call&) -> py::object { return api::text(api::without_gil([&] { return core::HPB(c); })); },
      "Receives the public authentication (X002) and encryption (E002)\n"
      "keys from the bank.\n\n"
      "The keys are added to the key file and must be activated\n"
      "by calling the method :func:`EbicsBank.activate_keys`.\n\n"
      ":returns: The string representation of the keys.");
}

}  // namespace kestrum::ebics_module
