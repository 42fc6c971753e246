// The module-wide constant data of the EBICS side and the few settings that
// are fixed once when kestrum.ebics is loaded: the product banner, the XML
// namespace table, the two return-code tables, the distinguished-name map,
// the initialisation-letter texts, the crypto backend's description and the
// CA file that verifies bank servers by default.
#pragma once
#include <span>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "xml/maker.hpp"

namespace kestrum::ebics {

// --- settings fixed at load time ----------------------------------------------

// The product banner "PyKestrum %s, vardel new media" with the version text
// that the package carried when kestrum.ebics was loaded.
KESTRUM_API void set_product_version(std::string version);
KESTRUM_API const std::string& product_name();

// The CA bundle that verifies bank servers unless a caller names another one;
// located once, when kestrum.ebics is loaded. Empty before that.
KESTRUM_API void set_default_ca_file(std::string path);
KESTRUM_API const std::string& default_ca_file();

// --- the crypto backend ---------------------------------------------------------

struct BackendInfo {
  std::string package;  // "cryptography": the full backend (certificates included)
  std::string version;  // version text of the library underneath, e.g. "3.0.19"
  std::string name;     // short name of the backend, e.g. "openssl"
};
KESTRUM_API const BackendInfo& backend_info();

// --- XML namespaces -------------------------------------------------------------

struct Namespace {
  const char* prefix;
  const char* uri;
};
// "ds", "xsi", "H000", "S001", "H003", "H004", in this order.
KESTRUM_API std::span<const Namespace> xml_namespaces();
// The URI of a prefix; nullptr when the table has none.
KESTRUM_API const char* xml_namespace(std::string_view prefix);
// The same table as the element maker takes it.
KESTRUM_API const xml::PrefixMap& xml_prefix_map();

// --- return codes ---------------------------------------------------------------

struct ReturnCode {
  int code;
  const char* name;  // the constant's name, e.g. "EBICS_INVALID_REQUEST"
};
// Header (technical) return codes, 30 entries, "EBICS_OK" first.
KESTRUM_API std::span<const ReturnCode> technical_return_codes();
// Body (business) return codes, 38 entries, "EBICS_OK" first.
KESTRUM_API std::span<const ReturnCode> functional_return_codes();
// The name of a code in one of the tables above; nullptr when absent.
KESTRUM_API const char* return_code_name(std::span<const ReturnCode> table, int code);

// --- distinguished names --------------------------------------------------------

// How a name attribute's value is written into a certificate.
enum class DnStringType { kUtf8, kPrintable, kIa5 };

struct DnAttribute {
  const char* name;  // long name, e.g. "commonName"
  const char* oid;   // dotted form, e.g. "2.5.4.3"
  DnStringType type;
};
// The name attribute types certificates are made with, in table order.
KESTRUM_API std::span<const DnAttribute> dn_attributes();
// The attribute type of a keyword: a long name or one of the six short forms
// CN, O, OU, C, ST and L, matched exactly. nullptr when unknown.
KESTRUM_API const DnAttribute* dn_lookup(std::string_view keyword);
// The long name of an attribute type given by its dotted OID; nullptr when
// the table has none.
KESTRUM_API const DnAttribute* dn_by_oid(std::string_view oid);

// --- initialisation-letter texts ------------------------------------------------

struct LetterText {
  const char* key;
  const char* de;
  const char* en;
  const char* fr;
};
// The 26 texts of the letter in the three languages "de", "en" and "fr".
KESTRUM_API std::span<const LetterText> letter_texts();
// The language codes in table order.
KESTRUM_API std::span<const char* const> letter_languages();
// One text; nullptr for an unknown language or key.
KESTRUM_API const char* letter_text(std::string_view language, std::string_view key);

}  // namespace kestrum::ebics
