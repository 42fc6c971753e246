// The parts of module kestrum.ebics as Python sees it, one file per family:
// the set-up (setup.cpp), keys and certificates (keys.cpp), the order-data
// functions (coding.cpp). module.cpp runs them in the definition order.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

#include "ebics/keys/ebics_key.hpp"
#include "ebics/keys/x509.hpp"

namespace kestrum::ebics_module {
namespace py = pybind11;

// --- set-up (setup.cpp) -----------------------------------------------------------

// The first stage of the set-up: certifi, the package version, the payment
// documents of kestrum.sepa and the MT940 parser of kestrum.swift, then the
// crypto backend chosen by the package attribute `cryptolib`. Returns the
// package's version text. Raises (as ImportError or the host's own errors)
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
// raise TypeError for other objects.
py::object key_to_python(ebics::EbicsKeyPtr key);
ebics::EbicsKeyPtr key_from_python(py::handle obj);
bool is_key(py::handle obj);
py::object cert_to_python(ebics::X509Ptr cert);
ebics::X509Ptr cert_from_python(py::handle obj);
bool is_cert(py::handle obj);
py::object pkey_to_python(ebics::PKeyPtr key);

// --- order-data functions (coding.cpp) -----------------------------------------------

// nonce, extract_zipfile, aes_encrypt, aes_decrypt, pack, unpack and
// create_date_params as functions of m (the test module; kestrum.ebics keeps
// them internal).
void init_coding(py::module_& m);

}  // namespace kestrum::ebics_module
