/*
 * Keeps the two load-time settings in file-local strings and serves every constant table from a
 * function-local static, so each span or pointer handed out refers to storage that lives for the
 * whole process. Look-ups scan their table from the start and return the first exact,
 * case-sensitive match, or nullptr when nothing matches. The setters write plain globals and are
 * meant to run when the module loads. Until then, product_name and default_ca_file return empty
 * strings. Callers keep references to those strings, so a later set changes what they see.
 */
#include "ebics/setup/setup.hpp"

#include <openssl/crypto.h>

#include <array>

namespace kestrum::ebics {

namespace {

// Written only by set_product_version. product_name returns a reference to it, not a copy.
std::string g_product_name;
// Written only by set_default_ca_file. It stays empty until then, and default_ca_file hands out a
// reference to it.
std::string g_ca_file;

}  // namespace

// The version text goes between the fixed prefix and suffix unchecked. An empty version leaves a
// blank before the comma: "PyKestrum , vardel new media".
void set_product_version(std::string version) { g_product_name = "PyKestrum " + version + ", vardel new media"; }

const std::string& product_name() { return g_product_name; }

// Taken by value and moved in, so a caller passing a temporary costs no extra copy.
void set_default_ca_file(std::string path) { g_ca_file = std::move(path); }

const std::string& default_ca_file() { return g_ca_file; }

const BackendInfo& backend_info() {
  // Built on the first call only. The version text is read from the linked library once and reused
  // afterwards. With OPENSSL_VERSION_STRING it is the bare number, without the library's name in
  // front.
  static const BackendInfo info{"cryptography", OpenSSL_version(OPENSSL_VERSION_STRING), "openssl"};
  return info;
}

std::span<const Namespace> xml_namespaces() {
  // The order of this table is the order xml_prefix_map copies, and the order the header promises.
  static constexpr Namespace table[] = {
      {"ds", "http://www.w3.org/2000/09/xmldsig#"}, {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
      {"H000", "http://www.ebics.org/H000"},        {"S001", "http://www.ebics.org/S001"},
      {"H003", "http://www.ebics.org/H003"},        {"H004", "urn:org:ebics:H004"},
  };
  return table;
}

const char* xml_namespace(std::string_view prefix) {
  // Prefixes match exactly, so "h004" finds nothing, while "H004" gives the URN entry.
  for (const auto& ns : xml_namespaces())
    if (prefix == ns.prefix) return ns.uri;
  return nullptr;
}

const xml::PrefixMap& xml_prefix_map() {
  // Built once from xml_namespaces, so the element maker's map cannot drift from the table. Each
  // pair is copied into std::string in table order.
  static const xml::PrefixMap map = [] {
    xml::PrefixMap m;
    for (const auto& ns : xml_namespaces()) m.emplace_back(std::string(ns.prefix), std::string(ns.uri));
    return m;
  }();
  return map;
}

std::span<const ReturnCode> technical_return_codes() {
  // The codes are looked up by linear scan in return_code_name, so the table needs no particular
  // order.
  static constexpr ReturnCode table[] = {
      {0, "EBICS_OK"},
      {11000, "EBICS_DOWNLOAD_POSTPROCESS_DONE"},
      {11001, "EBICS_DOWNLOAD_POSTPROCESS_SKIPPED"},
      {11101, "EBICS_TX_SEGMENT_NUMBER_UNDERRUN"},
      {31001, "EBICS_ORDER_PARAMS_IGNORED"},
      {61001, "EBICS_AUTHENTICATION_FAILED"},
      {61002, "EBICS_INVALID_REQUEST"},
      {61099, "EBICS_INTERNAL_ERROR"},
      {61101, "EBICS_TX_RECOVERY_SYNC"},
      {91002, "EBICS_INVALID_USER_OR_USER_STATE"},
      {91003, "EBICS_USER_UNKNOWN"},
      {91004, "EBICS_INVALID_USER_STATE"},
      {91005, "EBICS_INVALID_ORDER_TYPE"},
      {91006, "EBICS_UNSUPPORTED_ORDER_TYPE"},
      {91007, "EBICS_DISTRIBUTED_SIGNATURE_AUTHORISATION_FAILED"},
      {91008, "EBICS_BANK_PUBKEY_UPDATE_REQUIRED"},
      {91009, "EBICS_SEGMENT_SIZE_EXCEEDED"},
      {91010, "EBICS_INVALID_XML"},
      {91011, "EBICS_INVALID_HOST_ID"},
      {91101, "EBICS_TX_UNKNOWN_TXID"},
      {91102, "EBICS_TX_ABORT"},
      {91103, "EBICS_TX_MESSAGE_REPLAY"},
      {91104, "EBICS_TX_SEGMENT_NUMBER_EXCEEDED"},
      {91112, "EBICS_INVALID_ORDER_PARAMS"},
      {91113, "EBICS_INVALID_REQUEST_CONTENT"},
      {91117, "EBICS_MAX_ORDER_DATA_SIZE_EXCEEDED"},
      {91118, "EBICS_MAX_SEGMENTS_EXCEEDED"},
      {91119, "EBICS_MAX_TRANSACTIONS_EXCEEDED"},
      {91120, "EBICS_PARTNER_ID_MISMATCH"},
      {91121, "EBICS_INCOMPATIBLE_ORDER_ATTRIBUTE"},
  };
  return table;
}

std::span<const ReturnCode> functional_return_codes() {
  // The entries are not sorted by code: 91001 comes before 90003. Any look-up must therefore scan
  // rather than bisect. Code 91002 also appears in the technical table under another name.
  static constexpr ReturnCode table[] = {
      {0, "EBICS_OK"},
      {11301, "EBICS_NO_ONLINE_CHECKS"},
      {91001, "EBICS_DOWNLOAD_SIGNED_ONLY"},
      {91002, "EBICS_DOWNLOAD_UNSIGNED_ONLY"},
      {90003, "EBICS_AUTHORISATION_ORDER_TYPE_FAILED"},
      {90004, "EBICS_INVALID_ORDER_DATA_FORMAT"},
      {90005, "EBICS_NO_DOWNLOAD_DATA_AVAILABLE"},
      {90006, "EBICS_UNSUPPORTED_REQUEST_FOR_ORDER_INSTANCE"},
      {91105, "EBICS_RECOVERY_NOT_SUPPORTED"},
      {91111, "EBICS_INVALID_SIGNATURE_FILE_FORMAT"},
      {91114, "EBICS_ORDERID_UNKNOWN"},
      {91115, "EBICS_ORDERID_ALREADY_EXISTS"},
      {91116, "EBICS_PROCESSING_ERROR"},
      {91201, "EBICS_KEYMGMT_UNSUPPORTED_VERSION_SIGNATURE"},
      {91202, "EBICS_KEYMGMT_UNSUPPORTED_VERSION_AUTHENTICATION"},
      {91203, "EBICS_KEYMGMT_UNSUPPORTED_VERSION_ENCRYPTION"},
      {91204, "EBICS_KEYMGMT_KEYLENGTH_ERROR_SIGNATURE"},
      {91205, "EBICS_KEYMGMT_KEYLENGTH_ERROR_AUTHENTICATION"},
      {91206, "EBICS_KEYMGMT_KEYLENGTH_ERROR_ENCRYPTION"},
      {91207, "EBICS_KEYMGMT_NO_X509_SUPPORT"},
      {91208, "EBICS_X509_CERTIFICATE_EXPIRED"},
      {91209, "EBICS_X509_CERTIFICATE_NOT_VALID_YET"},
      {91210, "EBICS_X509_WRONG_KEY_USAGE"},
      {91211, "EBICS_X509_WRONG_ALGORITHM"},
      {91212, "EBICS_X509_INVALID_THUMBPRINT"},
      {91213, "EBICS_X509_CTL_INVALID"},
      {91214, "EBICS_X509_UNKNOWN_CERTIFICATE_AUTHORITY"},
      {91215, "EBICS_X509_INVALID_POLICY"},
      {91216, "EBICS_X509_INVALID_BASIC_CONSTRAINTS"},
      {91217, "EBICS_ONLY_X509_SUPPORT"},
      {91218, "EBICS_KEYMGMT_DUPLICATE_KEY"},
      {91219, "EBICS_CERTIFICATES_VALIDATION_ERROR"},
      {91301, "EBICS_SIGNATURE_VERIFICATION_FAILED"},
      {91302, "EBICS_ACCOUNT_AUTHORISATION_FAILED"},
      {91303, "EBICS_AMOUNT_CHECK_FAILED"},
      {91304, "EBICS_SIGNER_UNKNOWN"},
      {91305, "EBICS_INVALID_SIGNER_STATE"},
      {91306, "EBICS_DUPLICATE_SIGNATURE"},
  };
  return table;
}

const char* return_code_name(std::span<const ReturnCode> table, int code) {
  // The caller's choice of table decides the answer for shared codes. For 91002, the technical
  // table gives "EBICS_INVALID_USER_OR_USER_STATE" and the functional one gives
  // "EBICS_DOWNLOAD_UNSIGNED_ONLY".
  for (const auto& rc : table)
    if (rc.code == code) return rc.name;
  return nullptr;
}

// The name attribute types in the order the certificate library lists them;
// certificates report their subjects under these names, and the same names
// are accepted when a certificate is made.
std::span<const DnAttribute> dn_attributes() {
  using enum DnStringType;
  // Each entry pairs a long name with its dotted OID and the string type its value is written
  // with. For example, countryName and serialNumber are written as printable strings, and
  // emailAddress as IA5.
  static constexpr DnAttribute table[] = {
      {"commonName", "2.5.4.3", kUtf8},
      {"countryName", "2.5.4.6", kPrintable},
      {"localityName", "2.5.4.7", kUtf8},
      {"stateOrProvinceName", "2.5.4.8", kUtf8},
      {"streetAddress", "2.5.4.9", kUtf8},
      {"organizationIdentifier", "2.5.4.97", kUtf8},
      {"organizationName", "2.5.4.10", kUtf8},
      {"organizationalUnitName", "2.5.4.11", kUtf8},
      {"serialNumber", "2.5.4.5", kPrintable},
      {"surname", "2.5.4.4", kUtf8},
      {"givenName", "2.5.4.42", kUtf8},
      {"title", "2.5.4.12", kUtf8},
      {"initials", "2.5.4.43", kUtf8},
      {"generationQualifier", "2.5.4.44", kUtf8},
      {"x500UniqueIdentifier", "2.5.4.45", kUtf8},
      {"dnQualifier", "2.5.4.46", kPrintable},
      {"pseudonym", "2.5.4.65", kUtf8},
      {"userID", "0.9.2342.19200300.100.1.1", kUtf8},
      {"domainComponent", "0.9.2342.19200300.100.1.25", kIa5},
      {"emailAddress", "1.2.840.113549.1.9.1", kIa5},
      {"jurisdictionCountryName", "1.3.6.1.4.1.311.60.2.1.3", kPrintable},
      {"jurisdictionLocalityName", "1.3.6.1.4.1.311.60.2.1.1", kUtf8},
      {"jurisdictionStateOrProvinceName", "1.3.6.1.4.1.311.60.2.1.2", kUtf8},
      {"businessCategory", "2.5.4.15", kUtf8},
      {"postalAddress", "2.5.4.16", kUtf8},
      {"postalCode", "2.5.4.17", kUtf8},
      {"INN", "1.2.643.3.131.1.1", kUtf8},
      {"OGRN", "1.2.643.100.1", kUtf8},
      {"SNILS", "1.2.643.100.3", kUtf8},
      {"unstructuredName", "1.2.840.113549.1.9.2", kUtf8},
  };
  return table;
}

const DnAttribute* dn_by_oid(std::string_view oid) {
  for (const auto& a : dn_attributes())
    if (oid == a.oid) return &a;
  return nullptr;
}

const DnAttribute* dn_lookup(std::string_view keyword) {
  static constexpr std::pair<const char*, const char*> aliases[] = {
      {"CN", "commonName"}, {"O", "organizationName"},     {"OU", "organizationalUnitName"},
      {"C", "countryName"}, {"ST", "stateOrProvinceName"}, {"L", "localityName"},
  };
  // Only the six upper-case short forms are rewritten, so "cn" stays as it is and then matches no
  // long name, giving nullptr. A long name passes through unchanged, because no alias equals one.
  for (const auto& [alias, name] : aliases)
    if (keyword == alias) keyword = name;
  // After rewriting, "CN" looks up "commonName" and returns the table's first entry.
  for (const auto& a : dn_attributes())
    if (keyword == a.name) return &a;
  return nullptr;
}

std::span<const LetterText> letter_texts() {
  // Keys are unique, so letter_text's first match is the only one. DATE_FORMAT is the one row
  // whose English text differs in form from the others: "%Y-%m-%d" against "%d.%m.%Y".
  static constexpr LetterText table[] = {
      {"HEADER", "EBICS-Initialisierungsbrief", "EBICS initialization letter", "EBICS lettre d'initialisation"},
      {"PAGE", "Seite", "Page", "Page"},
      {"CONTINUATION", "Fortsetzung auf Seite", "Continuation on page", "Suite à la page"},
      {"DATE", "Datum", "Date", "Date"},
      {"TIME", "Uhrzeit", "Time", "Heure"},
      {"RECIPIENT", "Empfänger", "Recipient", "Destinataire"},
      {"USER_ID", "Teilnehmer-ID", "User ID", "ID utilisateur"},
      {"PARTNER_ID", "Kunden-ID", "Client ID", "ID client"},
      {"DATE_FORMAT", "%d.%m.%Y", "%Y-%m-%d", "%d.%m.%Y"},
      {"TIME_FORMAT", "%H:%M:%S", "%H:%M:%S", "%H:%M:%S"},
      {"CAPTION_KEY_A", "Öffentlicher Schlüssel für die elektronische Unterschrift",
       "Public key for the electronic signature", "Clé publique pour la signature électronique"},
      {"CAPTION_KEY_X", "Öffentlicher Authentifikationsschlüssel", "Public authentication key",
       "Clé publique pour l'authentification"},
      {"CAPTION_KEY_E", "Öffentlicher Verschlüsselungsschlüssel", "Public encryption key",
       "Clé publique pour le chiffrement"},
      {"CAPTION_CERT_A", "Zertifikat für die elektronische Unterschrift", "Certificate for the electronic signature",
       "Certificat pour la signature électronique"},
      {"CAPTION_CERT_X", "Authentifikationszertifikat", "Certificate for authentication",
       "Certificat pour l'authentification"},
      {"CAPTION_CERT_E", "Verschlüsselungszertifikat", "Certificate for encryption", "Certificat pour le chiffrement"},
      {"EXPONENT", "Exponent", "Exponent", "Exposant"},
      {"MODULUS", "Modulus", "Modulus", "Modulo"},
      {"BIT", "Bit", "bit", "Bit"},
      {"HASH", "Hash", "Hash", "Hash"},
      {"CONFIRM_INI", "Ich bestätige hiermit den obigen öffentlichen Schlüssel\nfür meine elektronische Unterschrift.",
       "I hereby confirm the above public key for my electronic signature.",
       "Je confirme par la présente la clé publique ci-dessus\npour ma signature électronique."},
      {"CONFIRM_HIA", "Ich bestätige hiermit die obigen öffentlichen Schlüssel\nfür meinen EBICS-Zugang.",
       "I hereby confirm the above public keys for my EBICS account.",
       "Je confirme par la présente la clé publique ci-dessus\npour ma accès EBICS."},
      {"CITY", "Ort", "City", "Lieu"},
      {"NAME", "Name", "Name", "Nom"},
      {"COMPANY", "Firma", "Company", "Entreprise"},
      {"SIGNATURE", "Unterschrift", "Signature", "Signature"},
  };
  return table;
}

std::span<const char* const> letter_languages() {
  // The order follows the de, en and fr fields of LetterText. letter_text names the same three
  // codes itself, so a new language must be added in both places.
  static constexpr const char* languages[] = {"de", "en", "fr"};
  return languages;
}

const char* letter_text(std::string_view language, std::string_view key) {
  // The key is found first, and the language is chosen only then. ("en", "DATE_FORMAT") gives
  // "%Y-%m-%d", while ("es", "PAGE") finds the row but returns nullptr.
  for (const auto& t : letter_texts()) {
    if (key != t.key) continue;
    if (language == "de") return t.de;
    if (language == "en") return t.en;
    if (language == "fr") return t.fr;
    return nullptr;
  }
  // Reached only when no row has the key, whatever the language.
  return nullptr;
}

}  // namespace kestrum::ebics
