// The certificate side of EbicsKey: setting a chain, self-signed
// certificates and signing requests.
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <regex>

#include "core/errors.hpp"
#include "core/libc_locked.hpp"
#include "core/pytext.hpp"
#include "ebics/keys/ebics_key.hpp"
#include "ebics/setup/setup.hpp"

namespace kestrum::ebics {

namespace {

// These exact marker lines find certificate blocks. Blocks with other labels, such as keys or
// requests, never match and are skipped.
constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

// The certificate blocks of a PEM text, each rebuilt as BEGIN line, the
// trimmed contents and the END line; everything else is ignored.
std::vector<std::string> certificate_blocks(std::string_view text) {
  std::vector<std::string> blocks;
  size_t pos = 0;
  for (;;) {
    size_t b = text.find(kBegin, pos);
    if (b == std::string_view::npos) break;
    size_t start = b + kBegin.size();
    // A BEGIN without a matching END ends the scan, and that trailing partial block is dropped.
    size_t e = text.find(kEnd, start);
    if (e == std::string_view::npos) break;
    // Whitespace is trimmed around the Base64 body so the rebuilt block has exactly one line break
    // on each side of it.
    std::string_view body = pytext::bytes_strip(text.substr(start, e - start));
    blocks.push_back(std::string(kBegin) + "\n" + std::string(body) + "\n" + std::string(kEnd));
    // The search continues after this END, so several certificates in one text come out in order.
    pos = e + kEnd.size();
  }
  return blocks;
}

bool same_public_key(const PKey& a, const PKey& b) {
  // A non-RSA key on either side counts as a mismatch, so set_certificate reports "public keys do
  // not match".
  if (!a.is_rsa() || !b.is_rsa()) return false;
  return BN_cmp(a.modulus().get(), b.modulus().get()) == 0 &&
         BN_cmp(a.public_exponent().get(), b.public_exponent().get()) == 0;
}

// The subject of a certificate or request from the caller's keywords, one
// attribute per relative distinguished name, in the keywords' order.
ossl::X509Name make_name(const DnEntries& dn) {
  ossl::X509Name name(X509_NAME_new());
  if (!name) throw std::bad_alloc();
  for (const auto& [keyword, value] : dn) {
    // Byte values must be pure ASCII. The error names the first byte above 0x7f and its position.
    if (value.kind == DnValue::kBytes) {
      for (size_t i = 0; i < value.data.size(); ++i)
        if (static_cast<unsigned char>(value.data[i]) > 0x7f)
          throw UnicodeDecodeError("ascii", value.data, i, i + 1, "ordinal not in range(128)");
    }
    // The keyword is looked up before the value kind is checked, so an unknown keyword reports
    // KeyError even when the value is not text.
    const DnAttribute* attr = dn_lookup(keyword);
    if (attr == nullptr) throw KeyError(keyword);
    if (value.kind == DnValue::kOther) throw TypeError("value argument must be a str");
    // Lengths count characters rather than bytes, so a 64-character commonName with multi-byte
    // letters still passes.
    size_t length = pytext::char_count(value.data);
    std::string_view long_name = attr->name;
    auto bounds = [&](size_t lo, size_t hi) {
      if (length < lo || length > hi)
        throw ValueError("Attribute's length must be >= " + std::to_string(lo) + " and <= " + std::to_string(hi) +
                         ", but it was " + std::to_string(length));
    };
    // Country codes must be exactly 2 characters, and commonName must have 1 to 64.
    if (long_name == "countryName" || long_name == "jurisdictionCountryName") bounds(2, 2);
    if (long_name == "commonName") bounds(1, 64);
    // The second argument 1 makes OpenSSL read attr->oid only in numeric dotted form, never as a
    // short or long name.
    ossl::Asn1Object obj(OBJ_txt2obj(attr->oid, 1));
    int type = attr->type == DnStringType::kPrintable ? V_ASN1_PRINTABLESTRING
               : attr->type == DnStringType::kIa5     ? V_ASN1_IA5STRING
                                                      : V_ASN1_UTF8STRING;
    // A location of -1 appends the entry, so attributes appear in the same order as the caller's
    // keywords.
    if (!obj || X509_NAME_add_entry_by_OBJ(name.get(), obj.get(), type,
                                           reinterpret_cast<const unsigned char*>(value.data.data()),
                                           static_cast<int>(value.data.size()), -1, 1) != 1)
      throw ValueError("invalid name attribute: " + ossl::last_error());
  }
  return name;
}

// The key's private half, as the certificate code loads it: from the key's
// own unencrypted PKCS#8 export.
PKeyPtr signing_key(const EbicsKey& key) {
  // Certificates and requests must be signed, so a public-only key is refused here.
  if (!key.has_private()) throw ValueError(kUndecodable);
  return key.key();
}

// Seconds of "now" on the local clock, read as if it were UTC, with the
// microseconds.
std::pair<long long, long long> local_now_as_utc() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // The local broken-down time is converted as if it were UTC, so the value is offset by the local
  // zone. Nanoseconds are cut down to microseconds.
  return {static_cast<long long>(libc::utc_seconds(libc::local_time(ts.tv_sec))), ts.tv_nsec / 1000};
}

void add_extension(X509* cert, int nid, void* value) {
  // A criticality of 0 marks each extension non-critical; APPEND adds it even if one with the same
  // NID already exists.
  if (X509_add1_ext_i2d(cert, nid, value, 0, X509V3_ADD_APPEND) != 1)
    throw RuntimeError("certificate extension failed: " + ossl::last_error());
}

}  // namespace

void EbicsKey::set_certificate(const std::vector<CertSource>& chain, const DnEntries& dn,
                               std::optional<double> validity_period) {
  // validity_period alone counts as a request for names, so giving it together with a chain is an
  // error.
  check_chain_or_names(!chain.empty(), !dn.empty() || validity_period);
  std::vector<X509Ptr> certs;
  if (!chain.empty()) {
    for (const auto& item : chain) {
      // Certificate objects that are already parsed are reused as they are, without parsing them
      // again.
      if (const auto* cert = std::get_if<X509Ptr>(&item)) {
        certs.push_back(*cert);
        continue;
      }
      const auto& bytes = std::get<std::string>(item);
      // Any PEM marker selects PEM parsing; a text that holds only non-certificate blocks then
      // adds nothing.
      if (bytes.find("-----BEGIN ") != std::string::npos) {
        for (const auto& block : certificate_blocks(bytes)) certs.push_back(X509Cert::parse(block));
      } else {
        // Bytes without a marker are parsed as a single certificate.
        certs.push_back(X509Cert::parse(bytes));
      }
    }
    // Reached when every item was PEM text without a complete certificate block.
    if (certs.empty()) throw IndexError("list index out of range");
    // Only the first certificate has to hold this key; the rest of the chain is taken as it is.
    if (!same_public_key(*certs.front()->public_key(), *key_)) throw ValueError("public keys do not match");
  } else if (!dn.empty() || validity_period) {
    // With names but no period, the certificate is valid for 5 years, which is 157,680,000
    // seconds.
    certs.push_back(create_certificate(dn, validity_period.value_or(5)));
  }
  // The old chain is swapped out under the mutex. If neither a chain nor names were given, certs
  // is empty and the chain is cleared.
  std::lock_guard lock(chain_mutex_);
  cert_chain_.swap(certs);
}

X509Ptr EbicsKey::create_certificate(const DnEntries& dn, double validity_period) const {
  if (dn.empty()) throw ValueError("missing distinguished names");
  PKeyPtr signer = signing_key(*this);
  ossl::X509Name name = make_name(dn);

  auto [now, micros] = local_now_as_utc();
  // The end must be a date of years 1 to 9999 (and the span a number that
  // fits the arithmetic below), and not before the start.
  const double end = static_cast<double>(now) + validity_period * 365 * 86400;
  // The negated form also rejects NaN, because NaN fails both comparisons.
  if (!(end >= -62135596800.0 && end <= 253402300799.0)) throw ValueError("certificate validity out of range");
  long long span_us = static_cast<long long>(validity_period * 365 * 86400 * 1e6);
  long long after_us = micros + span_us;
  // This is floor division. For example, after_us = -1,500,000 gives -1 from the division, and the
  // remainder -500,000 subtracts 1 more, so the result is -2.
  long long after = now + after_us / 1000000 - (after_us % 1000000 < 0 ? 1 : 0);
  // notBefore is set one day back from now.
  long long before = now - 86400;
  // Only a negative period larger than one day can put the end before the start.
  if (after < before) throw ValueError("The not valid after date must be after the not valid before date.");

  ossl::X509Ptr cert(X509_new());
  if (!cert) throw std::bad_alloc();
  X509_set_version(cert.get(), X509_VERSION_3);

  // Serial: the 128-bit value of a random version-4 UUID.
  unsigned char uuid[16];
  if (RAND_bytes(uuid, sizeof uuid) != 1) throw RuntimeError("random source failed");
  // Sets the UUID version nibble to 4 and the variant bits to 10, as RFC 4122 defines.
  uuid[6] = static_cast<unsigned char>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<unsigned char>((uuid[8] & 0x3f) | 0x80);
  // The 16 bytes are read big-endian as an unsigned value, so the serial is never negative.
  BigNum serial(BN_bin2bn(uuid, sizeof uuid, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) throw std::bad_alloc();

  // The issuer equals the subject, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name.get());
  X509_set_subject_name(cert.get(), name.get());
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(before)) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(after)) == nullptr)
    throw ValueError("certificate validity out of range");
  // The public key is taken from the private key, so it matches the key that signs below.
  if (X509_set_pubkey(cert.get(), signer->get()) != 1) throw RuntimeError("certificate key: " + ossl::last_error());

  // basicConstraints: CA, path length 0.
  ossl::BasicConstraints bc(BASIC_CONSTRAINTS_new());
  // 0xFF is the DER encoding of TRUE.
  bc->ca = 0xFF;
  bc->pathlen = ASN1_INTEGER_new();
  ASN1_INTEGER_set(bc->pathlen, 0);
  add_extension(cert.get(), NID_basic_constraints, bc.get());

  // subjectKeyIdentifier: SHA-1 of the subjectPublicKey bits.
  unsigned char keyid[SHA_DIGEST_LENGTH];
  unsigned int keyid_len = 0;
  // The identifier is computed after the public key has been set; earlier, there is nothing to
  // digest.
  if (X509_pubkey_digest(cert.get(), EVP_sha1(), keyid, &keyid_len) != 1)
    throw RuntimeError("certificate key identifier: " + ossl::last_error());
  ossl::Asn1OctetString ski(ASN1_OCTET_STRING_new());
  ASN1_OCTET_STRING_set(ski.get(), keyid, static_cast<int>(keyid_len));
  add_extension(cert.get(), NID_subject_key_identifier, ski.get());

  // authorityKeyIdentifier: the same key identifier, nothing else.
  ossl::AuthorityKeyId aki(AUTHORITY_KEYID_new());
  aki->keyid = ASN1_OCTET_STRING_dup(ski.get());
  add_extension(cert.get(), NID_authority_key_identifier, aki.get());

  // keyUsage by key type.
  int bit = version_[0] == 'A' ? 1 : version_[0] == 'X' ? 0 : 2;
  ossl::Asn1BitString usage(ASN1_BIT_STRING_new());
  ASN1_BIT_STRING_set_bit(usage.get(), bit, 1);
  add_extension(cert.get(), NID_key_usage, usage.get());

  if (X509_sign(cert.get(), signer->get(), EVP_sha256()) <= 0)
    throw RuntimeError("certificate signing failed: " + ossl::last_error());
  // The first call only measures the encoding; the second call writes it and moves p past its end.
  int n = i2d_X509(cert.get(), nullptr);
  std::string der(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert.get(), &p);
  return X509Cert::from_der(std::move(der));
}

std::string EbicsKey::create_csr(const DnEntries& dn) const {
  if (dn.empty()) throw ValueError("missing distinguished names");
  PKeyPtr signer = signing_key(*this);
  ossl::X509Name name = make_name(dn);
  // The request carries no attributes or extensions: only the subject, the public key and the
  // signature.
  ossl::X509Req req(X509_REQ_new());
  if (!req) throw std::bad_alloc();
  // X509_REQ_VERSION_1 is the value 0, the only version PKCS#10 defines.
  X509_REQ_set_version(req.get(), X509_REQ_VERSION_1);
  X509_REQ_set_subject_name(req.get(), name.get());
  X509_REQ_set_pubkey(req.get(), signer->get());
  if (X509_REQ_sign(req.get(), signer->get(), EVP_sha256()) <= 0)
    throw RuntimeError("request signing failed: " + ossl::last_error());
  ossl::Bio bio = ossl::mem_writer();
  PEM_write_bio_X509_REQ(bio.get(), req.get());
  // The result is PEM text with the CERTIFICATE REQUEST label.
  return std::string(ossl::contents(bio.get()));
}

}  // namespace kestrum::ebics
