// The parts of module kestrum.ebics as Python sees it, one file per family:
// the set-up (setup.cpp), keys and certificates (keys.cpp), the order-data
// functions (coding.cpp), the request layer's errors (errors.cpp) and what
// the client needs of the request layer (messages.cpp). module.cpp runs them
// in the definition order.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

#include "ebics/keys/coding.hpp"
#include "ebics/keys/ebics_key.hpp"
#include "ebics/keys/x509.hpp"
#include "ebics/messages/context.hpp"
#include "modules/common/threads.hpp"
#include "xml/dict.hpp"

namespace kestrum::ebics_module {
namespace py = pybind11;

// --- set-up (setup.cpp) -----------------------------------------------------------

// The first stage of the set-up: certifi, the package version, the payment
// documents of kestrum.sepa and the MT940 parser of kestrum.swift, then the
// crypto backend chosen by the package attribute `cryptolib`. Returns the
// package's version text. Raises (as ImportError or Python's own errors)
// when the module cannot be set up.
std::string run_setup();

// The CA file of certifi, asked once by the load step.
std::string certifi_where();

// Names taken from the sibling modules during the set-up (valid afterwards).
py::handle sepa_credit_transfer();
py::handle sepa_direct_debit();
py::handle parse_mt940();

// --- keys and certificates (keys.cpp) ------------------------------------------------

// Defines the internal types PKey (the crypto backend's key object), X509 and
// EbicsKey on module m. kestrum.ebics removes them from its attributes again:
// callers meet them only through public objects.
void init_keys(py::module_& m);

// Raises ZlibError and BadZipFile as zlib.error and zipfile.BadZipFile.
void register_key_errors();

// Python objects of the key types, and back. The `from_python` functions
// raise TypeError for other objects (the caller's, read without asking them).
py::object key_to_python(ebics::EbicsKeyPtr key);
ebics::EbicsKeyPtr key_from_python(const py_api::CallerObject& obj);
bool is_key(const py_api::CallerObject& obj);
py::object cert_to_python(ebics::X509Ptr cert);
ebics::X509Ptr cert_from_python(const py_api::CallerObject& obj);
bool is_cert(const py_api::CallerObject& obj);
py::object pkey_to_python(ebics::PKeyPtr key);

// --- order-data functions (coding.cpp) -----------------------------------------------

// nonce, extract_zipfile, aes_encrypt, aes_decrypt, pack, unpack and
// create_date_params as functions of m (the test module; kestrum.ebics keeps
// them internal).
void init_coding(py::module_& m);

// Unpacked order data as bytes: the bytes object is made at its final size
// and filled (large data without the interpreter lock) as its pieces are
// released, so that the data is never held twice. Leaves `data` empty.
py::bytes order_data_bytes(ebics::Inflated& data);

// The members of a zip archive as a dict of names to bytes, each the one copy
// of its data, or to element dicts with `parse_xml` (each member released
// once parsed). The reading and parsing run without the interpreter lock.
py::dict zip_members(std::string_view archive, bool parse_xml);

// --- errors of the exchange with the bank (errors.cpp) --------------------------------

// Defines EbicsVerificationError, EbicsTechnicalError and EbicsFunctionalError
// in this order, publishes each, builds the two `_error_codes` tables, and
// installs the translation of the core's EBICS errors (the dry-run stop as
// SystemExit carrying the rendered request).
void init_errors(py::module_& m);

// For an extension module other than kestrum.ebics (tests): translate the
// core's errors into the classes that the loaded kestrum.ebics published.
void adopt_errors(py::module_ ebics);

// --- the request layer at the boundary (messages.cpp) ------------------------------

// An element dict (or a list of them, a text, None...) as the element
// builder reads it. Texts, bytes (UTF-8), dicts, lists and tuples, None,
// booleans and numbers keep their kinds; other values: TypeError
// "bad argument type: <type>(<repr>)". The value and what it holds are the
// caller's.
xml::Dict element_dict(const py_api::CallerObject& value);

// The module's order-parameter style table: one dict for the process, made
// on first use with the order types that have an element of their own (each
// mapped to itself). The client class holds this very object as
// `_DISTINCT_ORDER_PARAMS`.
py::dict distinct_order_params();

// The style of an order type in a style table (a dict, or the caller's own
// mapping): its entry, else "Standard".
std::string order_params_style(const py_api::CallerObject& table, std::string_view order_type);

// Base of the client contexts the bindings make: the exchange with the bank
// runs with the GIL released (when the caller holds it).
template <class Base>
class UnlockedPost : public Base {
 public:
  using Base::Base;
  ebics::HttpResponse post(const std::string& url, std::string_view data, bool verified,
                           std::optional<double> timeout) const override {
    if (!py_api::holds_gil()) return Base::post(url, data, verified, timeout);
    return py_api::without_gil([&] { return Base::post(url, data, verified, timeout); });
  }
};
using UnlockedPostContext = UnlockedPost<ebics::ClientContext>;

// An element dict as Python objects (dicts, lists, texts, None).
py::object element_dict_to_python(const xml::Dict& value);

// --- the caller's objects --------------------------------------------------------------

using py_api::attr_of;

}  // namespace kestrum::ebics_module
