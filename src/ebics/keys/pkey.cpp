#include "ebics/keys/pkey.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>

#include <algorithm>

#include "core/errors.hpp"
#include "core/exit_gate.hpp"

namespace kestrum::ebics {

namespace {

// One "-----BEGIN label-----" ... "-----END label-----" block.
struct PemBlock {
  std::string label;
  std::vector<std::pair<std::string, std::string>> headers;  // RFC 1421 headers (Proc-Type, DEK-Info)
  Secret der;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Every block of the text, in order. A BEGIN line without its END line, or
// Base64 that does not decode, is a malformed file.
std::vector<PemBlock> pem_blocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  size_t pos = 0;
  for (;;) {
    size_t begin = text.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) break;
    size_t label_start = begin + 11;
    size_t label_end = text.find("-----", label_start);
    if (label_end == std::string_view::npos) throw ValueError("Unable to load PEM file: malformed framing");
    PemBlock block;
    block.label = std::string(text.substr(label_start, label_end - label_start));
    std::string end_line = "-----END " + block.label + "-----";
    size_t body_start = label_end + 5;
    size_t end = text.find(end_line, body_start);
    if (end == std::string_view::npos) throw ValueError("Unable to load PEM file: malformed framing");
    std::string_view body = text.substr(body_start, end - body_start);
    std::vector<std::string_view> lines;
    for (size_t p = 0; p <= body.size();) {
      size_t nl = body.find('\n', p);
      if (nl == std::string_view::npos) nl = body.size();
      lines.push_back(trim(body.substr(p, nl - p)));
      p = nl + 1;
    }
    // RFC 1421 headers ("Proc-Type: ...", "DEK-Info: ...") up to an empty line.
    size_t i = 0;
    while (i < lines.size() && lines[i].empty()) ++i;
    if (i < lines.size() && lines[i].find(':') != std::string_view::npos) {
      for (; i < lines.size() && !lines[i].empty(); ++i) {
        size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) throw ValueError("Unable to load PEM file: malformed header");
        block.headers.emplace_back(std::string(trim(lines[i].substr(0, colon))),
                                   std::string(trim(lines[i].substr(colon + 1))));
      }
    }
    std::string b64;
    b64.reserve(body.size());  // one buffer, wiped below
    for (; i < lines.size(); ++i) b64 += lines[i];
    body = b64;
    for (char c : body) {
      bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
                c == '=' || c == '\n' || c == '\r' || c == ' ' || c == '\t';
      if (!ok) throw ValueError("Unable to load PEM file: invalid Base64 data");
    }
    std::string raw = b64decode(body);
    block.der = Secret(raw);
    OPENSSL_cleanse(raw.data(), raw.size());
    OPENSSL_cleanse(b64.data(), b64.size());
    blocks.push_back(std::move(block));
    pos = end + end_line.size();
  }
  if (blocks.empty()) throw ValueError("Unable to load PEM file: malformed framing");
  return blocks;
}

const std::string* header(const PemBlock& b, std::string_view name) {
  for (auto& [k, v] : b.headers)
    if (k == name) return &v;
  return nullptr;
}

PKeyPtr checked(ossl::Pkey key) {
  if (!key) throw ValueError(kUndecodable);
  auto p = std::make_shared<const PKey>(std::move(key));
  if (!p->is_rsa()) throw ValueError(kNotRsa);
  return p;
}

// Reads DER of exactly the given length with a d2i function.
template <class T, class F>
T* d2i_exact(F d2i, std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  T* obj = d2i(nullptr, &p, static_cast<long>(der.size()));
  if (obj != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    // Trailing bytes: not one key structure.
    return nullptr;
  }
  return obj;
}

ossl::Pkey pkcs8_unencrypted(std::string_view der) {
  ossl::P8Info p8(d2i_exact<PKCS8_PRIV_KEY_INFO>(d2i_PKCS8_PRIV_KEY_INFO, der));
  if (!p8) return nullptr;
  return ossl::Pkey(EVP_PKCS82PKEY(p8.get()));
}

ossl::Pkey pkcs1_private(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::Pkey key(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (key && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return key;
}

// Decrypts an EncryptedPrivateKeyInfo; ciphers the default provider lacks
// are tried once more in a legacy context.
ossl::Pkey pkcs8_encrypted(const X509_SIG* sig, const Secret& pass) {
  ossl::P8Info p8(PKCS8_decrypt_ex(sig, pass.chars(), static_cast<int>(pass.size()), nullptr, nullptr));
  if (!p8) {
    ossl::clear_errors();
    ossl::LegacyContext legacy;
    p8.reset(PKCS8_decrypt_ex(sig, pass.chars(), static_cast<int>(pass.size()), legacy.get(), nullptr));
  }
  ossl::clear_errors();
  if (!p8) throw ValueError(kBadPassword);
  return ossl::Pkey(EVP_PKCS82PKEY(p8.get()));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The traditional PEM encryption: DEK-Info "CIPHER,IV", key from the
// passphrase and the IV's first 8 bytes by MD5 in one round.
Secret decrypt_traditional(const PemBlock& b, const std::string& dek, const Secret& pass) {
  size_t comma = dek.find(',');
  if (comma == std::string::npos) throw ValueError(kUndecodable);
  std::string name = dek.substr(0, comma);
  std::string ivhex = dek.substr(comma + 1);
  std::optional<ossl::LegacyContext> legacy;
  ossl::Cipher cipher(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr));
  if (!cipher) {
    ossl::clear_errors();
    legacy.emplace();
    cipher.reset(EVP_CIPHER_fetch(legacy->get(), name.c_str(), nullptr));
  }
  if (!cipher) throw ValueError(kUndecodable);
  int ivlen = EVP_CIPHER_get_iv_length(cipher.get());
  if (ivlen < 8 || static_cast<int>(ivhex.size()) != 2 * ivlen) throw ValueError(kUndecodable);
  unsigned char iv[EVP_MAX_IV_LENGTH];
  for (int i = 0; i < ivlen; ++i) {
    int hi = hex_value(ivhex[2 * i]), lo = hex_value(ivhex[2 * i + 1]);
    if (hi < 0 || lo < 0) throw ValueError(kUndecodable);
    iv[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  Secret key(EVP_MAX_KEY_LENGTH);
  if (EVP_BytesToKey(cipher.get(), EVP_md5(), iv, pass.data(), static_cast<int>(pass.size()), 1, key.data(), nullptr) <=
      0)
    throw ValueError(kUndecodable);
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  Secret out(b.der.size() + EVP_MAX_BLOCK_LENGTH);
  int n1 = 0, n2 = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), cipher.get(), key.data(), iv, nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n1, b.der.data(), static_cast<int>(b.der.size())) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    ossl::clear_errors();
    throw ValueError(kBadPassword);
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

PKeyPtr private_block(const PemBlock& b, const Passphrase& pass) {
  if (b.label == "PRIVATE KEY") {
    if (pass) throw TypeError(kPasswordNotExpected);
    return checked(pkcs8_unencrypted(b.der.view()));
  }
  if (b.label == "ENCRYPTED PRIVATE KEY") {
    if (!pass) throw TypeError(kPasswordMissing);
    ossl::X509Sig sig(d2i_exact<X509_SIG>(d2i_X509_SIG, b.der.view()));
    if (!sig) throw ValueError(kUndecodable);
    return checked(pkcs8_encrypted(sig.get(), *pass));
  }
  if (b.label == "RSA PRIVATE KEY") {
    const std::string* proc = header(b, "Proc-Type");
    const std::string* dek = header(b, "DEK-Info");
    bool encrypted = proc != nullptr && proc->find("ENCRYPTED") != std::string::npos;
    if (!encrypted) {
      if (pass) throw TypeError(kPasswordNotExpected);
      return checked(pkcs1_private(b.der.view()));
    }
    if (!pass) throw TypeError(kPasswordMissing);
    if (dek == nullptr) throw ValueError(kUndecodable);
    Secret der = decrypt_traditional(b, *dek, *pass);
    ossl::Pkey key = pkcs1_private(der.view());
    ossl::clear_errors();
    if (!key) throw ValueError(kBadPassword);
    return checked(std::move(key));
  }
  // Private keys of other algorithms.
  throw ValueError(kNotRsa);
}

bool is_private_label(const std::string& label) {
  return label == "PRIVATE KEY" || label == "ENCRYPTED PRIVATE KEY" || label == "RSA PRIVATE KEY" ||
         label == "EC PRIVATE KEY" || label == "DSA PRIVATE KEY";
}

ossl::Pkey spki(std::string_view der) { return ossl::Pkey(d2i_exact<EVP_PKEY>(d2i_PUBKEY, der)); }

ossl::Pkey pkcs1_public(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ossl::Pkey key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, static_cast<long>(der.size())));
  if (key && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) return nullptr;
  return key;
}

// Big-endian minimal bytes of a number as an OSSL_PARAM_BLD entry.
void push(OSSL_PARAM_BLD* bld, const char* name, const BIGNUM* n) {
  if (OSSL_PARAM_BLD_push_BN(bld, name, n) != 1) throw std::bad_alloc();
}

BigNum bn() {
  BigNum n(BN_new());
  if (!n) throw std::bad_alloc();
  return n;
}

using BnCtx = Handle<BN_CTX_free>;

ossl::Pkey from_params(OSSL_PARAM_BLD* bld, int selection) {
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()) != 1) {
    ossl::clear_errors();
    throw ValueError("the numbers do not form an RSA key");
  }
  return ossl::Pkey(key);
}

}  // namespace

bool PKey::has_private() const {
  BIGNUM* d = nullptr;
  const bool found = EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d != nullptr;
  Handle<BN_clear_free> secret(d);
  if (found) return true;
  ossl::clear_errors();
  return false;
}

bool PKey::is_rsa() const { return EVP_PKEY_get_base_id(key_.get()) == EVP_PKEY_RSA; }

BigNum PKey::modulus() const {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) {
    ossl::clear_errors();
    throw ValueError(kNotRsa);
  }
  return BigNum(n);
}

BigNum PKey::public_exponent() const {
  BIGNUM* e = nullptr;
  if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_E, &e) != 1) {
    ossl::clear_errors();
    throw ValueError(kNotRsa);
  }
  return BigNum(e);
}

int PKey::bits() const { return EVP_PKEY_get_bits(key_.get()); }

namespace {

// A number of private key material: BN_free wipes it.
BigNum secret_bn() {
  BigNum n(BN_secure_new());
  if (!n) throw std::bad_alloc();
  return n;
}

// The key's number `name`, or none when the key lacks it.
BigNum private_param(const EVP_PKEY* key, const char* name) {
  BigNum n = secret_bn();
  BIGNUM* filled = n.get();
  if (EVP_PKEY_get_bn_param(key, name, &filled) != 1) {
    ossl::clear_errors();
    return nullptr;
  }
  if (filled != n.get()) n.reset(filled);
  return n;
}

// The primes of a key, their CRT exponents and coefficients, in the order of
// PKCS#1 (p, q, then the further primes of a multi-prime key).
constexpr const char* kFactors[] = {
    OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_FACTOR3, OSSL_PKEY_PARAM_RSA_FACTOR4,
    OSSL_PKEY_PARAM_RSA_FACTOR5, OSSL_PKEY_PARAM_RSA_FACTOR6, OSSL_PKEY_PARAM_RSA_FACTOR7, OSSL_PKEY_PARAM_RSA_FACTOR8,
    OSSL_PKEY_PARAM_RSA_FACTOR9, OSSL_PKEY_PARAM_RSA_FACTOR10};
constexpr const char* kExponents[] = {OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                      OSSL_PKEY_PARAM_RSA_EXPONENT3, OSSL_PKEY_PARAM_RSA_EXPONENT4,
                                      OSSL_PKEY_PARAM_RSA_EXPONENT5, OSSL_PKEY_PARAM_RSA_EXPONENT6,
                                      OSSL_PKEY_PARAM_RSA_EXPONENT7, OSSL_PKEY_PARAM_RSA_EXPONENT8,
                                      OSSL_PKEY_PARAM_RSA_EXPONENT9, OSSL_PKEY_PARAM_RSA_EXPONENT10};
constexpr const char* kCoefficients[] = {
    OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_COEFFICIENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT3,
    OSSL_PKEY_PARAM_RSA_COEFFICIENT4, OSSL_PKEY_PARAM_RSA_COEFFICIENT5, OSSL_PKEY_PARAM_RSA_COEFFICIENT6,
    OSSL_PKEY_PARAM_RSA_COEFFICIENT7, OSSL_PKEY_PARAM_RSA_COEFFICIENT8, OSSL_PKEY_PARAM_RSA_COEFFICIENT9};

template <size_t N>
std::vector<BigNum> private_params(const EVP_PKEY* key, const char* const (&names)[N]) {
  std::vector<BigNum> out;
  for (const char* name : names) {
    BigNum v = private_param(key, name);
    if (!v) break;
    out.push_back(std::move(v));
  }
  return out;
}

[[noreturn]] void invalid_private_key() {
  ossl::clear_errors();
  throw ValueError(kInvalidPrivateKey);
}

void require(bool ok) {
  if (!ok) invalid_private_key();
}

// OpenSSL's arithmetic fails only for want of memory.
void arithmetic(int ok) {
  if (ok != 1) {
    ossl::clear_errors();
    throw std::bad_alloc();
  }
}

}  // namespace

void PKey::check_private_numbers() const {
  // Arithmetic only: testing the primes for primality costs milliseconds per
  // key, while these relations tie every number to the others, so that a
  // change of any one of them shows in microseconds. Nothing here is secret
  // from the key's owner, so nothing needs constant time; the numbers are
  // wiped when freed and never reach a message.
  const EVP_PKEY* key = key_.get();
  BigNum n = modulus(), e = public_exponent(), d = private_param(key, OSSL_PKEY_PARAM_RSA_D);
  std::vector<BigNum> primes = private_params(key, kFactors), exps = private_params(key, kExponents),
                      coeffs = private_params(key, kCoefficients);
  BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) throw std::bad_alloc();
  require(d != nullptr && !BN_is_negative(d.get()) && !BN_is_zero(d.get()));

  if (primes.empty() && exps.empty() && coeffs.empty()) {
    // A key of n, e and d alone: d must undo e, on 2 as on any number.
    BigNum two = secret_bn(), there = secret_bn(), back = secret_bn();
    arithmetic(BN_set_word(two.get(), 2));
    arithmetic(BN_mod_exp(there.get(), two.get(), e.get(), n.get(), ctx.get()));
    arithmetic(BN_mod_exp(back.get(), there.get(), d.get(), n.get(), ctx.get()));
    require(BN_cmp(back.get(), two.get()) == 0);
    return;
  }
  // Either the CRT values of every prime, or none of them.
  bool crt = !exps.empty() || !coeffs.empty();
  require(primes.size() >= 2 && (!crt || (exps.size() == primes.size() && coeffs.size() + 1 == primes.size())));

  // n is the product of the primes (each above 1), and e*d = 1 modulo each
  // prime less one, which is e*d = 1 modulo lambda(n), their least common
  // multiple (without the constant-time gcd, which costs a millisecond).
  BigNum product = secret_bn(), edm1 = secret_bn(), rm1 = secret_bn(), t = secret_bn();
  arithmetic(BN_one(product.get()));
  arithmetic(BN_mul(edm1.get(), e.get(), d.get(), ctx.get()));
  arithmetic(BN_sub_word(edm1.get(), 1));
  for (const BigNum& r : primes) {
    require(!BN_is_negative(r.get()) && !BN_is_zero(r.get()) && !BN_is_one(r.get()));
    arithmetic(BN_mul(product.get(), product.get(), r.get(), ctx.get()));
    arithmetic(BN_copy(rm1.get(), r.get()) != nullptr && BN_sub_word(rm1.get(), 1) == 1);
    arithmetic(BN_mod(t.get(), edm1.get(), rm1.get(), ctx.get()));
    require(BN_is_zero(t.get()));
  }
  require(BN_cmp(product.get(), n.get()) == 0);
  if (!crt) return;

  // Each CRT exponent is d modulo its prime less one.
  for (size_t i = 0; i < primes.size(); ++i) {
    arithmetic(BN_copy(rm1.get(), primes[i].get()) != nullptr && BN_sub_word(rm1.get(), 1) == 1);
    arithmetic(BN_nnmod(t.get(), d.get(), rm1.get(), ctx.get()));
    require(BN_cmp(t.get(), exps[i].get()) == 0);
  }
  // The coefficients, each below its modulus: q*qInv = 1 (mod p), and for a
  // further prime r the product of the primes before it times its
  // coefficient is 1 (mod r).
  arithmetic(BN_copy(product.get(), primes[0].get()) != nullptr);
  for (size_t i = 1; i < primes.size(); ++i) {
    const BIGNUM* modulus = i == 1 ? primes[0].get() : primes[i].get();
    const BIGNUM* inverted = i == 1 ? primes[1].get() : product.get();
    const BIGNUM* c = coeffs[i - 1].get();
    require(!BN_is_negative(c) && BN_cmp(c, modulus) < 0);
    arithmetic(BN_mod_mul(t.get(), inverted, c, modulus, ctx.get()));
    require(BN_is_one(t.get()));
    arithmetic(BN_mul(product.get(), product.get(), primes[i].get(), ctx.get()));
  }
}

void check_rsa_public_numbers(const BIGNUM* n, const BIGNUM* e) {
  BigNum three = bn();
  BN_set_word(three.get(), 3);
  if (BN_cmp(n, three.get()) < 0) throw ValueError("n must be >= 3.");
  if (BN_cmp(e, three.get()) < 0 || BN_cmp(e, n) >= 0) throw ValueError("e must be >= 3 and < n.");
  if (!BN_is_odd(e)) throw ValueError("e must be odd.");
}

PKeyPtr PKey::load_pem_private(std::string_view pem, const Passphrase& passphrase) {
  for (const auto& b : pem_blocks(pem))
    if (is_private_label(b.label)) return private_block(b, passphrase);
  throw ValueError(
      "Valid PEM but no BEGIN/END delimiters for a private key found. Are you sure this is a private key?");
}

PKeyPtr PKey::load_pem_public(std::string_view pem) {
  for (const auto& b : pem_blocks(pem)) {
    if (b.label == "PUBLIC KEY") {
      ossl::Pkey key = spki(b.der.view());
      ossl::clear_errors();
      return checked(std::move(key));
    }
    if (b.label == "RSA PUBLIC KEY") {
      ossl::Pkey key = pkcs1_public(b.der.view());
      if (!key) key = spki(b.der.view());
      ossl::clear_errors();
      return checked(std::move(key));
    }
  }
  throw ValueError("Valid PEM but no BEGIN PUBLIC KEY/END PUBLIC KEY delimiters. Are you sure this is a public key?");
}

PKeyPtr PKey::load_der_private(std::string_view der, const Passphrase& passphrase) {
  ossl::X509Sig sig(d2i_exact<X509_SIG>(d2i_X509_SIG, der));
  ossl::clear_errors();
  if (sig) {
    if (!passphrase) throw TypeError(kPasswordMissing);
    return checked(pkcs8_encrypted(sig.get(), *passphrase));
  }
  ossl::Pkey key = pkcs8_unencrypted(der);
  if (!key) key = pkcs1_private(der);
  ossl::clear_errors();
  if (!key) throw ValueError(kUndecodable);
  if (passphrase) throw TypeError(kPasswordNotExpected);
  return checked(std::move(key));
}

PKeyPtr PKey::load_der_public(std::string_view der) {
  ossl::Pkey key = spki(der);
  if (!key) key = pkcs1_public(der);
  ossl::clear_errors();
  return checked(std::move(key));
}

PKeyPtr PKey::from_evp(EVP_PKEY* borrowed) {
  if (EVP_PKEY_up_ref(borrowed) != 1) throw std::bad_alloc();
  return std::make_shared<const PKey>(ossl::Pkey(borrowed));
}

PKeyPtr PKey::from_public_numbers(const BIGNUM* n, const BIGNUM* e) {
  check_rsa_public_numbers(n, e);
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) throw std::bad_alloc();
  push(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
  return checked(from_params(bld.get(), EVP_PKEY_PUBLIC_KEY));
}

PKeyPtr PKey::from_private_numbers(const BIGNUM* n, const BIGNUM* e, const BIGNUM* d) {
  static constexpr const char* kMismatch = "n, d, e don't match";
  BnCtx ctx(BN_CTX_secure_new());
  if (!ctx) throw std::bad_alloc();
  BigNum three = bn();
  BN_set_word(three.get(), 3);
  if (BN_cmp(n, three.get()) < 0 || BN_is_negative(e) || BN_is_negative(d)) throw ValueError(kMismatch);

  // The primes from n, e and d (NIST SP 800-56B, appendix C): with
  // k = d*e - 1 = 2^s * t, some a^(t*2^i) is a non-trivial square root of
  // 1 mod n, and gcd(that + 1, n) is a prime factor.
  BigNum ktot = bn(), t = bn(), k = bn(), a = bn(), cand = bn(), sq = bn(), nm1 = bn(), p = bn(), q = bn(), rem = bn();
  if (!BN_mul(ktot.get(), d, e, ctx.get()) || !BN_sub_word(ktot.get(), 1)) throw std::bad_alloc();
  if (BN_is_zero(ktot.get()) || BN_is_negative(ktot.get())) throw ValueError(kMismatch);
  BN_copy(t.get(), ktot.get());
  while (!BN_is_odd(t.get())) BN_rshift1(t.get(), t.get());
  BN_copy(nm1.get(), n);
  BN_sub_word(nm1.get(), 1);
  bool spotted = false;
  for (unsigned long base = 2; !spotted && base < 1000; base += 2) {
    BN_set_word(a.get(), base);
    BN_copy(k.get(), t.get());
    while (BN_cmp(k.get(), ktot.get()) < 0) {
      BN_mod_exp(cand.get(), a.get(), k.get(), n, ctx.get());
      if (!BN_is_one(cand.get()) && BN_cmp(cand.get(), nm1.get()) != 0) {
        BN_mod_sqr(sq.get(), cand.get(), n, ctx.get());
        if (BN_is_one(sq.get())) {
          BN_add_word(cand.get(), 1);
          BN_gcd(p.get(), cand.get(), n, ctx.get());
          spotted = true;
          break;
        }
      }
      BN_lshift1(k.get(), k.get());
    }
  }
  if (!spotted) throw ValueError(kMismatch);
  BN_div(q.get(), rem.get(), n, p.get(), ctx.get());
  if (!BN_is_zero(rem.get()) || BN_is_one(p.get()) || BN_is_one(q.get())) throw ValueError(kMismatch);
  if (BN_cmp(p.get(), q.get()) < 0) std::swap(p, q);

  if (BN_cmp(e, n) >= 0 || BN_cmp(d, n) >= 0) throw ValueError("e must be >= 3 and < n.");
  if (!BN_is_odd(e)) throw ValueError("e must be odd.");
  BigNum pm1 = bn(), qm1 = bn(), dmp1 = bn(), dmq1 = bn(), iqmp = bn();
  BN_copy(pm1.get(), p.get());
  BN_sub_word(pm1.get(), 1);
  BN_copy(qm1.get(), q.get());
  BN_sub_word(qm1.get(), 1);
  if (!BN_mod(dmp1.get(), d, pm1.get(), ctx.get()) || !BN_mod(dmq1.get(), d, qm1.get(), ctx.get()) ||
      BN_mod_inverse(iqmp.get(), q.get(), p.get(), ctx.get()) == nullptr) {
    ossl::clear_errors();
    throw ValueError(kMismatch);
  }
  for (BIGNUM* secret : {p.get(), q.get(), dmp1.get(), dmq1.get(), iqmp.get()}) BN_set_flags(secret, BN_FLG_CONSTTIME);

  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld) throw std::bad_alloc();
  push(bld.get(), OSSL_PKEY_PARAM_RSA_N, n);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_E, e);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_D, d);
  push(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR1, p.get());
  push(bld.get(), OSSL_PKEY_PARAM_RSA_FACTOR2, q.get());
  push(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT1, dmp1.get());
  push(bld.get(), OSSL_PKEY_PARAM_RSA_EXPONENT2, dmq1.get());
  push(bld.get(), OSSL_PKEY_PARAM_RSA_COEFFICIENT1, iqmp.get());
  ossl::Pkey key = from_params(bld.get(), EVP_PKEY_KEYPAIR);
  for (BigNum* secret : {&p, &q, &dmp1, &dmq1, &iqmp, &pm1, &qm1, &k, &cand, &t, &ktot}) BN_clear(secret->get());
  return checked(std::move(key));
}

namespace {

// Called between the prime candidates of a generation, which may take
// seconds: a process that is ending parks the thread there.
int on_generation_step(EVP_PKEY_CTX*) {
  exit_gate::checkpoint();
  return 1;
}

}  // namespace

PKeyPtr PKey::generate(int bits) {
  // EVP_RSA_gen's generation (public exponent 65537), step by step.
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0)
    throw RuntimeError("RSA key generation failed: " + ossl::last_error());
  EVP_PKEY_CTX_set_cb(ctx.get(), on_generation_step);
  if (EVP_PKEY_generate(ctx.get(), &made) <= 0) throw RuntimeError("RSA key generation failed: " + ossl::last_error());
  return checked(ossl::Pkey(made));
}

Secret PKey::private_der(int pkcs) const {
  if (pkcs == 1) {
    int n = i2d_PrivateKey(key_.get(), nullptr);
    if (n <= 0) throw RuntimeError("key export failed: " + ossl::last_error());
    Secret out(static_cast<size_t>(n));
    unsigned char* p = out.data();
    i2d_PrivateKey(key_.get(), &p);
    return out;
  }
  ossl::P8Info p8(EVP_PKEY2PKCS8(key_.get()));
  if (!p8) throw RuntimeError("key export failed: " + ossl::last_error());
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), nullptr);
  if (n <= 0) throw RuntimeError("key export failed: " + ossl::last_error());
  Secret out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p);
  return out;
}

Secret PKey::private_pem(int pkcs, std::string_view passphrase) const {
  ossl::Bio bio = ossl::mem_writer();
  const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
  // The writers take the passphrase as a non-const buffer they only read.
  Secret pass(passphrase);
  pass.push_back(0);
  unsigned char* kstr = passphrase.empty() ? nullptr : pass.data();
  int klen = static_cast<int>(passphrase.size());
  int ok = pkcs == 1 ? PEM_write_bio_PrivateKey_traditional(bio.get(), key_.get(), cipher, kstr, klen, nullptr, nullptr)
                     : PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), cipher, reinterpret_cast<char*>(kstr), klen,
                                                     nullptr, nullptr);
  if (ok != 1) throw RuntimeError("key export failed: " + ossl::last_error());
  return Secret(ossl::contents(bio.get()));
}

std::string PKey::public_der() const {
  int n = i2d_PUBKEY(key_.get(), nullptr);
  if (n <= 0) throw RuntimeError("key export failed: " + ossl::last_error());
  std::string out(static_cast<size_t>(n), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(out.data());
  i2d_PUBKEY(key_.get(), &p);
  return out;
}

std::string PKey::public_pem() const {
  ossl::Bio bio = ossl::mem_writer();
  if (PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) throw RuntimeError("key export failed: " + ossl::last_error());
  return std::string(ossl::contents(bio.get()));
}

}  // namespace kestrum::ebics
