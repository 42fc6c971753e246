/*
 * Turns one X.509 certificate, given as PEM or DER, into an immutable X509Cert, and writes it back
 * out as PEM, DER or a short text summary. parse removes a PEM wrapper through pem_to_der and
 * hands the bytes to from_der. from_der decodes them with OpenSSL, refuses bytes left over after
 * the certificate, and copies the version, serial, validity, public key and a SHA-256 fingerprint
 * into the object, keeping the DER itself. No OpenSSL certificate is kept, so distinguished_names
 * decodes the stored DER again on each call.
 */
#include "ebics/keys/x509.hpp"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdio>

#include "core/errors.hpp"
#include "core/pytext.hpp"
#include "ebics/setup/setup.hpp"

namespace kestrum::ebics {

namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The text between the PEM lines is encoded as ASCII before it is decoded;
// `at` is its first other byte. Every character before it is ASCII, so `at`
// is also its position in characters; the error covers the run of
// characters that cannot be encoded, as the codec reports it. The text is
// read as UTF-8, or byte by byte as Latin-1 when it is no UTF-8.
[[noreturn]] void not_ascii(std::string_view body, size_t at) {
  // Lead bytes count towards the end and continuation bytes (10xxxxxx) do not, so the end is
  // measured in characters: for UTF-8 bytes C3 A9 at `at`, followed by ASCII, end is at + 1.
  std::string text = bytes2string(body);
  size_t end = at;
  for (size_t i = at; i < text.size() && static_cast<unsigned char>(text[i]) > 0x7f; ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++end;
  throw UnicodeEncodeError("ascii", std::move(text), at, end, "ordinal not in range(128)");
}

// PEM of one certificate: it must start with the BEGIN line and end, blanks
// aside, with the END line; Base64 padding is checked, other characters
// between the lines are skipped.
std::string pem_to_der(std::string_view pem) {
  // The BEGIN check runs on the unstripped input, so a leading blank fails it. The END check below
  // runs on the stripped text, so trailing blanks pass.
  if (pem.substr(0, kBegin.size()) != kBegin)
    throw ValueError("Invalid PEM encoding; must start with " + std::string(kBegin));
  std::string_view s = pytext::bytes_strip(pem);
  if (s.size() < kBegin.size() + kEnd.size() || s.substr(s.size() - kEnd.size()) != kEnd)
    throw ValueError("Invalid PEM encoding; must end with " + std::string(kEnd));
  std::string_view body = s.substr(kBegin.size(), s.size() - kBegin.size() - kEnd.size());
  size_t data_chars = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    auto c = static_cast<unsigned char>(body[i]);
    if (c > 0x7f) not_ascii(body, i);
    // Only Base64 alphabet characters and '=' count towards the padding check; line feeds and
    // other ASCII are left out of the count. For example, "QUJD\nQQ" has 6 counted characters, 6 %
    // 4 is 2, and the input is refused with "Incorrect padding".
    if (std::isalnum(c) || c == '+' || c == '/' || c == '=') ++data_chars;
  }
  if (data_chars % 4 != 0) throw ValueError("Incorrect padding");
  return b64decode(body);
}

DateTime to_datetime(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) throw ValueError("error parsing asn1 value: invalid time");
  // struct tm counts years from 1900 and months from 0, so these are shifted back to calendar
  // values. There is no fraction of a second.
  return DateTime{Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

std::string format(const DateTime& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.date.year, t.date.month, t.date.day, t.hour,
                t.minute, t.second);
  return buf;
}

std::string utf8_value(const ASN1_STRING* value) {
  // When the value cannot be converted, its raw bytes are returned. The OpenSSL error queue is
  // cleared first so that a later last_error does not report this failure.
  if (std::optional<std::string> text = ossl::utf8(value)) return std::move(*text);
  ossl::clear_errors();
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

}  // namespace

X509Ptr X509Cert::parse(std::string_view data) {
  // Any "-----BEGIN " anywhere in the input selects PEM, and pem_to_der then requires the
  // certificate's own BEGIN line at the very start.
  if (data.find("-----BEGIN ") != std::string_view::npos) return from_der(pem_to_der(data));
  return from_der(std::string(data));
}

X509Ptr X509Cert::from_der(std::string der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  // d2i_X509 moves p past the bytes it decoded. A certificate that decodes but leaves p short of
  // the end is refused as "trailing data"; a failed decode reports OpenSSL's reason.
  if (!cert || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    std::string reason = ossl::last_error();
    throw ValueError("error parsing asn1 value: " + (cert ? std::string("trailing data") : reason));
  }
  auto out = std::make_shared<X509Cert>();
  // X509_get_version counts from 0, so a v1 certificate gives 0 and a v3 certificate gives 2.
  out->version_ = static_cast<int>(X509_get_version(cert.get())) + 1;
  out->serial_.reset(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr));
  if (!out->serial_) throw ValueError("error parsing asn1 value: invalid serial number");
  out->not_before_ = to_datetime(X509_get0_notBefore(cert.get()));
  out->not_after_ = to_datetime(X509_get0_notAfter(cert.get()));
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr) {
    ossl::clear_errors();
    throw ValueError("Unknown key type");
  }
  // The key is only borrowed through get0; it is handed to from_evp as borrowed while cert still
  // holds it.
  out->public_key_ = PKey::from_evp(key);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest);
  // The hash covers the whole DER encoding, and its 32 bytes become 64 hex digits.
  out->fingerprint_ = hexlify(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
  out->der_ = std::move(der);
  return out;
}

std::string X509Cert::pem() const {
  std::string b64 = b64encode(der_);
  std::string out = std::string(kBegin) + "\n";
  // For example, 100 Base64 characters give one line of 64 and one of 36.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  out += std::string(kEnd) + "\n";
  return out;
}

std::string X509Cert::export_as(std::string_view format) const {
  if (format == "PEM") return pem();
  if (format == "DER") return der_;
  throw ValueError("invalid format '" + std::string(format) + "'");
}

std::string X509Cert::str() const {
  std::string rule(16, '=');
  std::string out = rule + "\n";
  out += "Certificate (v" + std::to_string(version_) + ")\n";
  out += rule + "\n\n";
  out += "Not before: " + format(not_before_) + "\n";
  out += "Not after:  " + format(not_after_) + "\n\n";
  out += "Fingerprint (SHA-256):\n" + block_format(fingerprint_, 2, " ", 48, "0") + "\n";
  return out;
}

std::vector<std::pair<std::string, std::string>> X509Cert::distinguished_names() const {
  const auto* p = reinterpret_cast<const unsigned char*>(der_.data());
  ossl::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der_.size())));
  if (!cert) throw ValueError("error parsing asn1 value: " + ossl::last_error());
  const X509_NAME* subject = X509_get_subject_name(cert.get());
  std::vector<std::pair<std::string, std::string>> names;
  for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, i);
    char oid[128];
    // A last argument of 1 asks for the dotted numeric OID, never a short name, so dn_by_oid can
    // look it up.
    OBJ_obj2txt(oid, sizeof oid, X509_NAME_ENTRY_get_object(entry), 1);
    const DnAttribute* attr = dn_by_oid(oid);
    std::string name = attr ? attr->name : oid;
    std::string value = utf8_value(X509_NAME_ENTRY_get_data(entry));
    bool replaced = false;
    for (auto& [k, v] : names)
      if (k == name) {
        v = value;
        replaced = true;
      }
    if (!replaced) names.emplace_back(std::move(name), std::move(value));
  }
  return names;
}

}  // namespace kestrum::ebics
