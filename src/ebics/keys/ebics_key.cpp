/*
 * Wraps an RSA key together with one of four EBICS key versions, and derives the key's public
 * numbers and hash once, when it is constructed. The factories take a key object, key bytes, bare
 * numbers or a new key, and all of them end in the constructor. Keys from outside also pass a
 * check of their private numbers. sign and verify pick the RSA padding from the version; encrypt
 * and decrypt always use PKCS#1 v1.5 and move Base64 text in and out. export_key writes PEM or
 * DER, and str prints the derived values with the first certificate of the chain.
 */
#include "ebics/keys/ebics_key.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <cstring>

#include "core/errors.hpp"

namespace kestrum::ebics {

namespace {

// Exact and case-sensitive: is_version accepts only these four strings, so "a006" is rejected.
constexpr const char* kVersions[] = {"A006", "A005", "E002", "X002"};

std::string quoted(std::string_view v) { return "\"" + std::string(v) + "\""; }

// Returns the raw 32-byte digest, not hex; hex_b64 encodes it later.
std::string sha256(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

// An all-zero input gives an empty string. For example, "010001" becomes "10001".
std::string strip_zeros(const std::string& hex) {
  size_t i = hex.find_first_not_of('0');
  return i == std::string::npos ? std::string() : hex.substr(i);
}

// The padding of a key version on a signature or verification context.
void set_signature_padding(EVP_PKEY_CTX* ctx, std::string_view version) {
  bool ok = EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) > 0;
  // Only A006 signs with RSA-PSS, using MGF1 over SHA-256 and a 32-byte salt. A005, E002 and X002
  // all fall to PKCS#1 v1.5.
  if (version == "A006") {
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 && EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, 32) > 0;
  } else {
    ok = ok && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  }
  if (!ok) throw RuntimeError("signature set-up failed: " + ossl::last_error());
}

// With prehashed set, the data must already be a 32-byte SHA-256 digest; it is passed through
// unchanged and never hashed again.
std::string digest_of(std::string_view data, bool prehashed) {
  if (!prehashed) return sha256(data);
  if (data.size() != SHA256_DIGEST_LENGTH)
    throw ValueError("The provided data must be the same length as the hash algorithm's digest size.");
  return std::string(data);
}

// A fresh context is built for every operation, so calls on one key share no OpenSSL context
// state.
ossl::PkeyCtx context(const PKey& key) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) throw std::bad_alloc();
  return ctx;
}

}  // namespace

HexB64 hex_b64(std::string_view bytes) { return HexB64{hexlify(bytes), b64encode(bytes)}; }

std::span<const char* const> EbicsKey::versions() { return kVersions; }

// Used both by check_version and by generate, which reports unknown versions with its own wording.
bool EbicsKey::is_version(std::string_view version) {
  for (const char* v : kVersions)
    if (version == v) return true;
  return false;
}

void EbicsKey::check_version(std::string_view version) {
  if (!is_version(version)) unknown_version(version);
}

// The two wordings differ only in the capital letter, depending on whether a key is being
// generated or loaded.
void EbicsKey::unknown_version(std::string_view shown, bool generating) {
  throw ValueError((generating ? "unsupported key version " : "Unsupported key version ") + quoted(shown));
}

// A count of 2 means public numbers and 3 means private numbers; 0, 1 or 4 and more are refused
// before any index is read.
void EbicsKey::check_number_count(size_t count) {
  if (count > 3) throw ValueError("too many values to unpack (expected 2)");
  if (count < 2) throw ValueError("not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
}

// Passing both a chain and names is an error, while passing neither is allowed; set_certificate
// then clears the chain.
void EbicsKey::check_chain_or_names(bool has_chain, bool has_names) {
  if (has_chain && has_names) throw ValueError("expected either x509_chain or x509_dn");
}

EbicsKey::EbicsKey(std::string version, PKeyPtr key) : version_(std::move(version)), key_(std::move(key)) {
  check_version(version_);
  // Checked before the public numbers are read, because those accessors only make sense for RSA.
  if (!key_->is_rsa()) throw ValueError(kNotRsa);
  BigNum e = key_->public_exponent(), n = key_->modulus();
  // Also a certificate's key: swapped or tiny numbers are no RSA key.
  check_rsa_public_numbers(n.get(), e.get());
  // long_to_bytes gives a minimal big-endian form, so the exponent 65537 becomes 3 bytes, whose
  // hex is "010001".
  exp_ = hex_b64(long_to_bytes(e.get()));
  mod_ = hex_b64(long_to_bytes(n.get()));
  // The public key hash: SHA-256 over "<exponent hex> <modulus hex>", both
  // in lower case without leading zeros.
  hash_ = hex_b64(sha256(strip_zeros(exp_.hex) + " " + strip_zeros(mod_.hex)));
}

namespace {

// A key from outside: its public numbers are checked on construction, its
// private numbers here (primes and CRT values agree), so that a damaged key
// is refused before anything signs with it or stores it.
EbicsKeyPtr loaded(std::string_view version, PKeyPtr key) {
  auto out = std::make_shared<EbicsKey>(std::string(version), std::move(key));
  // Public-only keys skip this check, because they have no private numbers.
  if (out->has_private()) out->key()->check_private_numbers();
  return out;
}

}  // namespace

EbicsKeyPtr EbicsKey::from_pkey(std::string_view version, PKeyPtr key) {
  // The version is checked before the key object is touched, so a bad version is reported ahead of
  // any key problem.
  check_version(version);
  return loaded(version, std::move(key));
}

EbicsKeyPtr EbicsKey::from_bytes(std::string_view version, std::string_view key, const Passphrase& passphrase) {
  check_version(version);
  PKeyPtr key_object;
  // Any PEM marker selects text parsing. "PRIVATE KEY-----" also matches the RSA and ENCRYPTED
  // variants, so these go to the private loader together with the passphrase.
  if (key.find("-----BEGIN ") != std::string_view::npos) {
    if (key.find("PRIVATE KEY-----") != std::string_view::npos)
      key_object = PKey::load_pem_private(key, passphrase);
    else if (key.find("PUBLIC KEY-----") != std::string_view::npos)
      key_object = PKey::load_pem_public(key);
    else
      throw ValueError("unknown key format");
  } else {
    // DER carries no marker, so the private form is tried first and the public form second. Only
    // Error is caught; any other exception passes through.
    try {
      key_object = PKey::load_der_private(key, passphrase);
    } catch (const Error&) {
      try {
        key_object = PKey::load_der_public(key);
      } catch (const Error&) { throw ValueError("unknown key format"); }
    }
  }
  // A key that was read but holds numbers that form no key is reported as
  // such, in DER too.
  return loaded(version, std::move(key_object));
}

EbicsKeyPtr EbicsKey::from_numbers(std::string_view version, const std::vector<BigNum>& numbers) {
  check_version(version);
  PKeyPtr key;
  check_number_count(numbers.size());
  // The count was checked above, so indexes 0 to 2 are valid here.
  if (numbers.size() == 3)
    key = PKey::from_private_numbers(numbers[0].get(), numbers[1].get(), numbers[2].get());
  else
    key = PKey::from_public_numbers(numbers[0].get(), numbers[1].get());
  return loaded(version, std::move(key));
}

EbicsKeyPtr EbicsKey::generate(std::string_view version, long long bitlength) {
  if (!is_version(version)) unknown_version(version, true);
  // Both bounds are inclusive and are checked on the long long, before it is narrowed to int.
  if (bitlength < 1536 || bitlength > 4096) throw ValueError("bitlength must be between 1536 and 4096");
  return std::make_shared<EbicsKey>(std::string(version), PKey::generate(static_cast<int>(bitlength)));
}

std::string EbicsKey::sign(std::string_view data, bool prehashed) const {
  // A key with only its public half cannot sign.
  if (!has_private()) throw AttributeError("'RSAPublicKey' object has no attribute 'sign'");
  std::string digest = digest_of(data, prehashed);
  ossl::PkeyCtx ctx = context(*key_);
  if (EVP_PKEY_sign_init(ctx.get()) != 1) throw RuntimeError("signature set-up failed: " + ossl::last_error());
  set_signature_padding(ctx.get(), version_);
  size_t n = 0;
  const auto* tbs = reinterpret_cast<const unsigned char*>(digest.data());
  // The first call only asks for the signature size; the second call writes the signature, and n
  // is then trimmed to the length actually produced.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, tbs, digest.size()) != 1)
    throw RuntimeError("signing failed: " + ossl::last_error());
  std::string sig(n, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n, tbs, digest.size()) != 1)
    throw RuntimeError("signing failed: " + ossl::last_error());
  sig.resize(n);
  return b64encode(sig);
}

bool EbicsKey::verify(std::string_view data, std::string_view signature_b64, bool prehashed) const {
  // Invalid Base64 and a wrongly sized prehashed digest still throw. Only a signature that fails
  // to verify returns false.
  std::string sig = b64decode(signature_b64);
  std::string digest = digest_of(data, prehashed);
  ossl::PkeyCtx ctx = context(*key_);
  if (EVP_PKEY_verify_init(ctx.get()) != 1) throw RuntimeError("verification set-up failed: " + ossl::last_error());
  set_signature_padding(ctx.get(), version_);
  int r = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
  // The error queue is cleared so that a failed verification leaves nothing behind for a later
  // ossl::last_error to report.
  ossl::clear_errors();
  return r == 1;
}

// This works with the public half alone. PKCS#1 v1.5 takes at most modulus bytes minus 11, so a
// 2048-bit key takes up to 245 bytes; longer data gives "Encryption failed".
std::string EbicsKey::encrypt(std::string_view data) const {
  ossl::PkeyCtx ctx = context(*key_);
  if (EVP_PKEY_encrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    throw RuntimeError("encryption set-up failed: " + ossl::last_error());
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, in, data.size()) != 1) {
    ossl::clear_errors();
    throw ValueError("Encryption failed");
  }
  std::string out(n, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n, in, data.size()) != 1) {
    ossl::clear_errors();
    throw ValueError("Encryption failed");
  }
  out.resize(n);
  return b64encode(out);
}

Secret EbicsKey::decrypt(std::string_view data_b64) const {
  // The data is decoded before the private half is checked, so bad Base64 is reported even for a
  // public-only key.
  std::string cipher = b64decode(data_b64);
  if (!has_private()) throw AttributeError("'RSAPublicKey' object has no attribute 'decrypt'");
  ossl::PkeyCtx ctx = context(*key_);
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
    throw RuntimeError("decryption set-up failed: " + ossl::last_error());
  // OpenSSL 3.2 and later answer a bad padding with random bytes unless
  // told otherwise; a failed decryption must be an error. Older versions
  // do not know the parameter and ignore it.
  unsigned int implicit_rejection = 0;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint("implicit-rejection", &implicit_rejection), OSSL_PARAM_END};
  EVP_PKEY_CTX_set_params(ctx.get(), params);
  // Clears any error left by a set_params call that an older OpenSSL rejected, so it does not leak
  // into later messages.
  ossl::clear_errors();
  const auto* in = reinterpret_cast<const unsigned char*>(cipher.data());
  size_t n = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, in, cipher.size()) != 1) {
    ossl::clear_errors();
    throw ValueError("Decryption failed");
  }
  // The plaintext goes into a Secret rather than a std::string.
  Secret out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, in, cipher.size()) != 1) {
    ossl::clear_errors();
    throw ValueError("Decryption failed");
  }
  out.resize(n);
  return out;
}

Exported EbicsKey::export_key(std::string_view format, std::string_view passphrase, long long pkcs,
                              bool include_certs) const {
  // The pkcs value is checked before the format, so a bad pkcs is reported even for an invalid
  // format.
  if (pkcs != 1 && pkcs != 8) throw ValueError("invalid pkcs version");
  bool priv = has_private();
  if (format == "PEM") {
    // A public key can only be written as unencrypted PEM.
    if (!passphrase.empty() && !priv) throw RuntimeError("encryption of public keys not supported");
    Exported out{true, priv ? key_->private_pem(static_cast<int>(pkcs), passphrase) : Secret(key_->public_pem())};
    // Each certificate's PEM is appended after a newline, in chain order, following the key's own
    // PEM.
    if (include_certs) {
      for (const auto& cert : cert_chain()) {
        std::string pem = cert->pem();
        out.data.push_back('\n');
        out.data.insert(out.data.end(), pem.begin(), pem.end());
      }
    }
    return out;
  }
  if (format == "DER") {
    if (!passphrase.empty()) throw RuntimeError("encryption of DER formatted keys not supported");
    // DER holds a single structure, so certificates cannot be appended to it.
    if (include_certs) throw RuntimeError("certificates cannot be added to DER formatted key");
    return Exported{false, priv ? key_->private_der(static_cast<int>(pkcs)) : Secret(key_->public_der())};
  }
  throw ValueError("invalid format '" + std::string(format) + "'");
}

std::string EbicsKey::str() const {
  auto block = [](const std::string& hex) { return block_format(hex, 2, " ", 48, "0"); };
  std::string rule(19, '=');
  std::string out = rule + "\n";
  // The bit count is the hex length times 4. A 256-byte modulus gives 512 hex digits, shown as
  // 2048 bits; a 2047-bit modulus also fills 256 bytes and is likewise shown as 2048.
  out += "Key " + version_ + " (" + std::to_string(mod_.hex.size() * 4) + " bit)\n";
  out += rule + "\n\n";
  out += "Exponent:\n" + block(exp_.hex) + "\n\n";
  out += "Modulus:\n" + block(mod_.hex) + "\n\n";
  out += "Hash (SHA-256):\n" + block(hash_.hex) + "\n";
  // The chain is held by value here, so the loop below does not depend on a concurrent
  // set_certificate.
  const std::vector<X509Ptr> chain = cert_chain();
  // Only the first certificate is printed, which is the one whose key matches this key.
  if (!chain.empty()) out += "\n" + chain.front()->str();
  return out;
}

}  // namespace kestrum::ebics
