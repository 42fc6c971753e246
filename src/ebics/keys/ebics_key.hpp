// EbicsKey: the RSA key of one EBICS key version (A005 and A006 signature,
// X002 authentication, E002 encryption) with its public numbers, its public
// key hash and its certificate chain.
//
//   auto key = EbicsKey::generate("X002", 2048);
//   std::string sig = key->sign(request_bytes);          // Base64 text
//   bool ok = bank_key->verify(request_bytes, sig);
//   auto copy = EbicsKey::from_bytes("X002", key->export_key("DER").data.view(), {});
//
// Keys are shared (std::shared_ptr), also between threads; only
// set_certificate changes one, and it replaces the chain whole under the
// key's lock. None of the operations keeps other state.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/codecs.hpp"
#include "core/fork_safe_mutex.hpp"
#include "ebics/keys/pkey.hpp"
#include "ebics/keys/secret.hpp"
#include "ebics/keys/x509.hpp"

namespace kestrum::ebics {

// One byte string in its two text forms: "hex" (lower case, two digits per
// byte) and "base64" (standard, padded).
struct HexB64 {
  std::string hex;
  std::string base64;
  bool operator==(const HexB64&) const = default;
};
KESTRUM_API HexB64 hex_b64(std::string_view bytes);

// A distinguished-name value as the caller gave it: text (UTF-8), bytes (to
// be read as ASCII) or something else (refused when the attribute is made).
struct DnValue {
  enum Kind { kText, kBytes, kOther } kind = kText;
  std::string data;  // text or bytes; for kOther the value's type name
};
using DnEntries = std::vector<std::pair<std::string, DnValue>>;

// A certificate given to set_certificate: an X509Cert, or bytes holding PEM
// (any number of certificate blocks, other blocks ignored) or one DER
// certificate.
using CertSource = std::variant<X509Ptr, std::string>;

// The result of export: PEM text or DER bytes.
struct Exported {
  bool text;    // PEM
  Secret data;  // may hold private key material
};

class EbicsKey;
using EbicsKeyPtr = std::shared_ptr<EbicsKey>;

class KESTRUM_API EbicsKey {
 public:
  // "A006", "A005", "E002", "X002": the supported key versions, in this order.
  static std::span<const char* const> versions();
  static bool is_version(std::string_view version);
  // ValueError "Unsupported key version \"%s\"" unless version is supported.
  static void check_version(std::string_view version);
  // The refusal of a version that is no key version (also one given as
  // another type, shown by its text form); as generate words it with
  // `generating`.
  [[noreturn]] static void unknown_version(std::string_view shown, bool generating = false);
  // ValueError as unpacking reports it unless count is 2 or 3.
  static void check_number_count(size_t count);
  // ValueError "expected either x509_chain or x509_dn" when both are given.
  static void check_chain_or_names(bool has_chain, bool has_names);

  // Construction, by the form of the key; each checks the version first.
  // Every form refuses numbers that form no RSA key with ValueError: public
  // numbers with the texts of check_rsa_public_numbers, private ones that
  // disagree with each other with "Invalid private key" (in DER too, where
  // what cannot be read at all is "unknown key format").
  // A backend key object (not copied).
  static EbicsKeyPtr from_pkey(std::string_view version, PKeyPtr key);
  // PEM or DER bytes; PEM when they contain "-----BEGIN ". PEM goes to the
  // private-key loader when it contains "PRIVATE KEY-----" anywhere, else to
  // the public-key loader when it contains "PUBLIC KEY-----", else ValueError
  // "unknown key format"; the loaders' errors pass through. DER is tried as
  // a private key (with the passphrase) and then as a public key; when both
  // fail: ValueError "unknown key format".
  static EbicsKeyPtr from_bytes(std::string_view version, std::string_view key, const Passphrase& passphrase);
  // (n, e) or (n, e, d); any other count: ValueError as for unpacking.
  static EbicsKeyPtr from_numbers(std::string_view version, const std::vector<BigNum>& numbers);
  // A fresh key pair: ValueError "unsupported key version \"%s\"" and then
  // "bitlength must be between 1536 and 4096".
  static EbicsKeyPtr generate(std::string_view version, long long bitlength = 2048);

  EbicsKey(std::string version, PKeyPtr key);

  const std::string& version() const { return version_; }
  const PKeyPtr& key() const { return key_; }
  const HexB64& exp() const { return exp_; }
  const HexB64& mod() const { return mod_; }
  const HexB64& hash() const { return hash_; }
  // A copy: the chain may be replaced meanwhile on another thread.
  std::vector<X509Ptr> cert_chain() const {
    std::lock_guard lock(chain_mutex_);
    return cert_chain_;
  }
  bool has_private() const { return key_->has_private(); }

  // Signature over data (SHA-256), or over data taken as the finished SHA-256
  // digest when prehashed; Base64 text. A006: RSASSA-PSS (MGF1 SHA-256, salt
  // 32), every other version RSASSA-PKCS1-v1_5.
  std::string sign(std::string_view data, bool prehashed = false) const;
  // The signature given as Base64 (characters outside the alphabet skipped);
  // false when it does not verify.
  bool verify(std::string_view data, std::string_view signature_b64, bool prehashed = false) const;
  // RSAES-PKCS1-v1_5; Base64 text of the ciphertext.
  std::string encrypt(std::string_view data) const;
  // Of Base64 ciphertext; ValueError "Decryption failed" when the padding does
  // not check out (never random bytes).
  Secret decrypt(std::string_view data_b64) const;

  // format "PEM" or "DER" (upper case; the caller upper-cases), passphrase
  // used when non-empty, pkcs 1 or 8, include_certs for PEM. The errors in
  // this order: ValueError "invalid pkcs version"; PEM: RuntimeError
  // "encryption of public keys not supported"; DER: RuntimeError "encryption
  // of DER formatted keys not supported", "certificates cannot be added to
  // DER formatted key"; other formats: ValueError "invalid format '%s'".
  Exported export_key(std::string_view format, std::string_view passphrase = {}, long long pkcs = 8,
                      bool include_certs = false) const;
  // The text form: version and length, exponent, modulus and hash as hex
  // blocks, then the first certificate's text form when there is one.
  std::string str() const;

  // Replaces the chain with the certificates given (the first must hold this
  // key's public key: ValueError "public keys do not match"), or, with no
  // certificate and some names, with one new self-signed certificate; with
  // neither, empties it. ValueError "expected either x509_chain or x509_dn"
  // for both together. The chain is changed only when everything succeeded.
  void set_certificate(const std::vector<CertSource>& chain, const DnEntries& dn = {},
                       std::optional<double> validity_period = std::nullopt);
  // A self-signed certificate of this key: validity in years of 365 days
  // from one day before now; the key usage of the key type.
  X509Ptr create_certificate(const DnEntries& dn, double validity_period = 5) const;
  // A PKCS#10 request for this key, as PEM bytes.
  std::string create_csr(const DnEntries& dn) const;

  // Runs `while_held` holding the lock of the chain. For tests only.
  void hold_for_testing(const std::function<void()>& while_held) const {
    std::lock_guard lock(chain_mutex_);
    while_held();
  }

 private:
  std::string version_;
  PKeyPtr key_;
  HexB64 exp_, mod_, hash_;
  mutable ForkSafeMutex chain_mutex_;  // copies and swaps of the chain only
  std::vector<X509Ptr> cert_chain_;
};

}  // namespace kestrum::ebics
