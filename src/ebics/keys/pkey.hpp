// The crypto backend's key object: one OpenSSL key, private or public. Keys
// are shared, never changed after they are made; OpenSSL wipes the private
// numbers when the last holder frees the key.
#pragma once
#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/codecs.hpp"
#include "ebics/keys/ossl.hpp"
#include "ebics/keys/secret.hpp"

namespace kestrum::ebics {

class PKey;
using PKeyPtr = std::shared_ptr<const PKey>;

// A passphrase as the caller gave it: absent, or bytes (possibly empty).
using Passphrase = std::optional<Secret>;

// Key material messages of the loaders, as callers of the usual Python
// crypto package know them.
inline constexpr const char* kPasswordMissing = "Password was not given but private key is encrypted";
inline constexpr const char* kPasswordNotExpected = "Password was given but private key is not encrypted.";
inline constexpr const char* kBadPassword = "Incorrect password, could not decrypt key";
inline constexpr const char* kUndecodable =
    "Could not deserialize key data. The data may be in an incorrect format, it may be encrypted with an "
    "unsupported algorithm, or it may be an unsupported key type (e.g. EC curves with explicit parameters).";
inline constexpr const char* kNotRsa = "unsupported key type: only RSA keys are supported";
inline constexpr const char* kInvalidPrivateKey = "Invalid private key";

// ValueError unless n >= 3 and e is odd, >= 3 and below n ("n must be >=
// 3.", "e must be >= 3 and < n.", "e must be odd."): numbers that form no
// RSA key, also when an encoded key carries them.
KESTRUM_API void check_rsa_public_numbers(const BIGNUM* n, const BIGNUM* e);

class KESTRUM_API PKey {
 public:
  explicit PKey(ossl::Pkey key) : key_(std::move(key)) {}

  EVP_PKEY* get() const { return key_.get(); }
  bool has_private() const;
  bool is_rsa() const;
  // The public numbers of an RSA key.
  BigNum modulus() const;
  BigNum public_exponent() const;
  // RSA modulus length in bits.
  int bits() const;
  // ValueError "Invalid private key" unless the private numbers agree with
  // each other and with the public ones: n is the product of the primes,
  // e*d = 1 modulo lambda(n), and the CRT exponents and coefficients are
  // the ones these give. Arithmetic only: the primes are not tested for
  // primality. A key of n, e and d alone must take 2 through e and d back
  // to 2.
  void check_private_numbers() const;

  // Loaders. PEM input is searched for the first block of a fitting label;
  // passphrase errors are TypeError (missing, or given for an unencrypted key)
  // and ValueError (wrong); damaged data is ValueError. Keys other than RSA
  // are refused with ValueError. The numbers are not checked (EbicsKey
  // does). Old PEM ciphers are read through a private legacy-provider
  // context.
  static PKeyPtr load_pem_private(std::string_view pem, const Passphrase& passphrase);
  static PKeyPtr load_pem_public(std::string_view pem);
  static PKeyPtr load_der_private(std::string_view der, const Passphrase& passphrase);
  static PKeyPtr load_der_public(std::string_view der);
  // Any public key of a certificate (the algorithm is not checked).
  static PKeyPtr from_evp(EVP_PKEY* borrowed);

  // From the RSA numbers: (n, e) a public key; (n, e, d) a private key whose
  // primes and CRT values are recovered. ValueError for numbers that form no key.
  static PKeyPtr from_public_numbers(const BIGNUM* n, const BIGNUM* e);
  static PKeyPtr from_private_numbers(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d);

  // A fresh RSA key pair with public exponent 65537.
  static PKeyPtr generate(int bits);

  // Serialisations. pkcs 8: PKCS#8 PrivateKeyInfo, 1: PKCS#1 RSAPrivateKey.
  Secret private_der(int pkcs) const;
  // PEM, encrypted with AES-256-CBC under a non-empty passphrase.
  Secret private_pem(int pkcs, std::string_view passphrase) const;
  std::string public_der() const;  // SubjectPublicKeyInfo
  std::string public_pem() const;

 private:
  ossl::Pkey key_;
};

}  // namespace kestrum::ebics
