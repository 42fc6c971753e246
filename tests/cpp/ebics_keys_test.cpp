// EbicsKey, X509Cert and the order-data coding, tested in the core.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "core/codecs.hpp"
#include "ebics/keys/coding.hpp"
#include "ebics/keys/ebics_key.hpp"
#include "ebics/keys/errors.hpp"
#include "ebics/setup/setup.hpp"

namespace kestrum::ebics {
namespace {

std::string read_file(const std::string& name) {
  std::ifstream in(std::string(KESTRUM_TEST_DATA) + "/ebics/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string unhex(std::string_view hex) { return unhexlify(hex); }

// One 2048-bit key per version, generated once for the whole suite.
const EbicsKeyPtr& key_of(const std::string& version) {
  static std::map<std::string, EbicsKeyPtr> keys;
  auto& k = keys[version];
  if (!k) k = EbicsKey::generate(version, 2048);
  return k;
}

EbicsKeyPtr public_half(const EbicsKey& key) {
  return EbicsKey::from_bytes(key.version(), key.key()->public_der(), std::nullopt);
}

Passphrase pass(std::string_view p) { return Secret(p); }

DnEntries names(std::initializer_list<std::pair<const char*, const char*>> items) {
  DnEntries dn;
  for (auto& [k, v] : items) dn.emplace_back(k, DnValue{DnValue::kText, v});
  return dn;
}

TEST(EbicsKey, VersionsAreCheckedFirstAndExactly) {
  EXPECT_THROW(
      {
        try {
          EbicsKey::from_bytes("a005", "not a key", std::nullopt);
        } catch (const ValueError& e) {
          EXPECT_STREQ(e.what(), "Unsupported key version \"a005\"");
          throw;
        }
      },
      ValueError);
  try {
    EbicsKey::generate("a006", 1000);
    FAIL();
  } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "unsupported key version \"a006\""); }
  for (long long bits : {1535LL, 4097LL}) {
    try {
      EbicsKey::generate("X002", bits);
      FAIL();
    } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "bitlength must be between 1536 and 4096"); }
  }
}

TEST(EbicsKey, GeneratedKeyHasItsNumbersAndHash) {
  auto key = EbicsKey::generate("A005", 1536);
  EXPECT_TRUE(key->has_private());
  EXPECT_EQ(key->exp(), (HexB64{"010001", "AQAB"}));
  EXPECT_EQ(key->mod().hex.size(), 384u);
  EXPECT_TRUE(key->cert_chain().empty());
  std::string text = "10001 " + key->mod().hex.substr(key->mod().hex.find_first_not_of('0'));
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  EXPECT_EQ(key->hash(), hex_b64(std::string_view(reinterpret_cast<char*>(digest), 32)));
}

TEST(EbicsKey, EveryFormGivesTheSameNumbers) {
  const auto& key = key_of("X002");
  auto pub = public_half(*key);
  EXPECT_FALSE(pub->has_private());
  std::vector<EbicsKeyPtr> forms = {
      EbicsKey::from_pkey("X002", key->key()),
      EbicsKey::from_bytes("X002", key->export_key("PEM").data.view(), std::nullopt),
      EbicsKey::from_bytes("X002", key->export_key("PEM", {}, 1).data.view(), std::nullopt),
      EbicsKey::from_bytes("X002", key->export_key("DER", {}, 1).data.view(), std::nullopt),
      EbicsKey::from_bytes("X002", pub->export_key("PEM").data.view(), std::nullopt),
      EbicsKey::from_bytes("X002", key->export_key("PEM", "secret").data.view(), pass("secret")),
      EbicsKey::from_bytes("X002", key->export_key("PEM", "secret", 1).data.view(), pass("secret")),
  };
  std::vector<BigNum> numbers;
  numbers.push_back(bytes_to_long(unhex(key->mod().hex)));
  numbers.push_back(bytes_to_long(unhex(key->exp().hex)));
  forms.push_back(EbicsKey::from_numbers("X002", numbers));
  for (const auto& k : forms) {
    EXPECT_EQ(k->mod(), key->mod());
    EXPECT_EQ(k->exp(), key->exp());
    EXPECT_EQ(k->hash(), key->hash());
  }
}

TEST(EbicsKey, PrivateKeyRebuiltFromNDAndE) {
  const auto& key = key_of("A005");
  // d from the PKCS#1 structure through OpenSSL's own parameters.
  BIGNUM* d = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key->key()->get(), "d", &d), 1);
  std::vector<BigNum> numbers;
  numbers.push_back(bytes_to_long(unhex(key->mod().hex)));
  numbers.push_back(bytes_to_long(unhex(key->exp().hex)));
  numbers.emplace_back(d);
  auto rebuilt = EbicsKey::from_numbers("A005", numbers);
  ASSERT_TRUE(rebuilt->has_private());
  EXPECT_EQ(rebuilt->sign("data"), key->sign("data"));
  // A wrong d forms no key.
  BN_add_word(numbers[2].get(), 2);
  EXPECT_THROW(EbicsKey::from_numbers("A005", numbers), ValueError);
}

TEST(EbicsKey, NumberCountsOtherThanTwoOrThreeAreRefused) {
  std::vector<BigNum> numbers;
  for (size_t count : {0u, 1u, 4u, 5u}) {
    numbers.clear();
    for (size_t i = 0; i < count; ++i) numbers.push_back(bytes_to_long("\x01\x00\x01"));
    EXPECT_THROW(EbicsKey::from_numbers("E002", numbers), ValueError) << count;
  }
}

TEST(EbicsKey, LoaderErrorsTellMissingWrongAndUnexpectedPassphrases) {
  const auto& key = key_of("E002");
  std::string encrypted(key->export_key("PEM", "pw").data.view());
  std::string traditional(key->export_key("PEM", "pw", 1).data.view());
  std::string plain(key->export_key("PEM").data.view());
  for (const auto& pem : {encrypted, traditional}) {
    EXPECT_THROW(EbicsKey::from_bytes("E002", pem, std::nullopt), TypeError);
    EXPECT_THROW(EbicsKey::from_bytes("E002", pem, pass("wrong")), ValueError);
  }
  EXPECT_THROW(EbicsKey::from_bytes("E002", plain, pass("pw")), TypeError);
  // DER refusals all read "unknown key format".
  std::string der(key->export_key("DER").data.view());
  for (auto [data, p] : {std::pair{der, pass("pw")}, std::pair{der.substr(0, 100), Passphrase{}},
                         std::pair{std::string("garbage"), Passphrase{}}}) {
    try {
      EbicsKey::from_bytes("E002", data, p);
      FAIL();
    } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "unknown key format"); }
  }
  try {
    EbicsKey::from_bytes("E002", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", std::nullopt);
    FAIL();
  } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "unknown key format"); }
  // A damaged PEM body is a ValueError, never a crash.
  std::string damaged = plain;
  damaged[100] = '!';
  EXPECT_THROW(EbicsKey::from_bytes("E002", damaged, std::nullopt), ValueError);
}

TEST(EbicsKey, OldPemEncryptionsAreReadThroughTheLegacyProvider) {
  auto pub = EbicsKey::from_bytes("A005", read_file("des_public.pem"), std::nullopt);
  for (const char* name : {"des_traditional.pem", "des_pkcs8.pem"}) {
    auto key = EbicsKey::from_bytes("A005", read_file(name), pass("legacy"));
    EXPECT_TRUE(key->has_private()) << name;
    EXPECT_EQ(key->hash(), pub->hash()) << name;
    EXPECT_THROW(EbicsKey::from_bytes("A005", read_file(name), pass("wrong")), ValueError) << name;
  }
  // The legacy cipher stays out of the process-wide context.
  Handle<EVP_CIPHER_free> des(EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr));
  EXPECT_EQ(des, nullptr);
  ERR_clear_error();
}

TEST(EbicsKey, KeysOtherThanRsaAreRefused) {
  ossl::Pkey ec(EVP_EC_gen("P-256"));
  ASSERT_TRUE(ec);
  ossl::Bio bio = ossl::mem_writer();
  PEM_write_bio_PrivateKey(bio.get(), ec.get(), nullptr, nullptr, 0, nullptr, nullptr);
  std::string pem(ossl::contents(bio.get()));
  EXPECT_THROW(EbicsKey::from_bytes("A006", pem, std::nullopt), ValueError);
  ossl::Bio pub = ossl::mem_writer();
  PEM_write_bio_PUBKEY(pub.get(), ec.get());
  EXPECT_THROW(EbicsKey::from_bytes("A006", ossl::contents(pub.get()), std::nullopt), ValueError);
  EXPECT_THROW(EbicsKey::from_pkey("A006", std::make_shared<const PKey>(std::move(ec))), ValueError);
}

// An RSA key object made from raw numbers, without any check; names are
// OpenSSL's parameter names ("n", "e", "d", "rsa-factor1"...).
PKeyPtr raw_rsa(const std::vector<std::pair<const char*, const BIGNUM*>>& numbers, int selection) {
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  for (auto& [name, value] : numbers) OSSL_PARAM_BLD_push_BN(bld.get(), name, value);
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx.get(), &key, selection, params.get()), 1);
  return std::make_shared<const PKey>(ossl::Pkey(key));
}

std::string error_of_loading(std::string_view version, std::string_view data) {
  try {
    EbicsKey::from_bytes(version, data, std::nullopt);
  } catch (const ValueError& e) { return e.what(); }
  return "loaded";
}

TEST(EbicsKey, PublicNumbersThatFormNoKeyAreRefusedInEveryForm) {
  const auto& key = key_of("X002");
  BigNum n = key->key()->modulus();
  BigNum small = bytes_to_long(std::string_view("\x01\x00\x01", 3)), one = bytes_to_long("\x01"),
         even = bytes_to_long(std::string_view("\x01\x00\x00", 3));
  struct Case {
    const BIGNUM *n, *e;
    const char* message;
  };
  // Modulus and exponent swapped (a 17-bit "modulus"), an exponent of 1,
  // an even one.
  const Case cases[] = {{small.get(), n.get(), "e must be >= 3 and < n."},
                        {n.get(), one.get(), "e must be >= 3 and < n."},
                        {n.get(), n.get(), "e must be >= 3 and < n."},
                        {n.get(), even.get(), "e must be odd."}};
  for (const Case& c : cases) {
    PKeyPtr pub = raw_rsa({{"n", c.n}, {"e", c.e}}, EVP_PKEY_PUBLIC_KEY);
    int pkcs1_size = i2d_PublicKey(pub->get(), nullptr);
    std::string pkcs1(static_cast<size_t>(pkcs1_size), '\0');
    auto* out = reinterpret_cast<unsigned char*>(pkcs1.data());
    i2d_PublicKey(pub->get(), &out);
    for (const std::string& form : {pub->public_pem(), pub->public_der(), pkcs1})
      EXPECT_EQ(error_of_loading("X002", form), c.message);
    try {
      EbicsKey::from_pkey("X002", pub);  // a certificate's key takes this way
      ADD_FAILURE();
    } catch (const ValueError& e) { EXPECT_STREQ(e.what(), c.message); }
    std::vector<BigNum> numbers;
    numbers.emplace_back(BN_dup(c.n));
    numbers.emplace_back(BN_dup(c.e));
    try {
      EbicsKey::from_numbers("X002", numbers);
      ADD_FAILURE();
    } catch (const ValueError& e) { EXPECT_STREQ(e.what(), c.message); }
  }
}

TEST(EbicsKey, DamagedPrivateKeysAreRefusedInEveryForm) {
  const auto& key = key_of("A005");
  const char* const fields[] = {
      "n", "e", "d", "rsa-factor1", "rsa-factor2", "rsa-exponent1", "rsa-exponent2", "rsa-coefficient1"};
  for (const char* damaged : fields) {
    std::vector<BigNum> values;
    std::vector<std::pair<const char*, const BIGNUM*>> numbers;
    for (const char* field : fields) {
      BIGNUM* v = nullptr;
      ASSERT_EQ(EVP_PKEY_get_bn_param(key->key()->get(), field, &v), 1);
      if (field == damaged) BN_add_word(v, 2);
      values.emplace_back(v);
      numbers.emplace_back(field, v);
    }
    PKeyPtr broken = raw_rsa(numbers, EVP_PKEY_KEYPAIR);
    for (int pkcs : {1, 8}) {
      EXPECT_EQ(error_of_loading("A005", broken->private_der(pkcs).view()), "Invalid private key") << damaged;
      EXPECT_EQ(error_of_loading("A005", broken->private_pem(pkcs, {}).view()), "Invalid private key") << damaged;
    }
    try {
      EbicsKey::from_pkey("A005", broken);
      ADD_FAILURE() << damaged;
    } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "Invalid private key"); }
  }
  // The sound key loads from each form.
  for (int pkcs : {1, 8}) EXPECT_EQ(error_of_loading("A005", key->key()->private_der(pkcs).view()), "loaded");
}

// Every number an RSA key holds, by OpenSSL's parameter name.
using RsaNumbers = std::map<std::string, BigNum>;

RsaNumbers numbers_of(const PKey& key) {
  RsaNumbers out;
  for (std::string name : {"n", "e", "d"}) {
    BIGNUM* v = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), name.c_str(), &v) == 1) out[name].reset(v);
  }
  for (const char* kind : {"rsa-factor", "rsa-exponent", "rsa-coefficient"})
    for (int i = 1; i <= 10; ++i) {
      std::string name = kind + std::to_string(i);
      BIGNUM* v = nullptr;
      if (EVP_PKEY_get_bn_param(key.get(), name.c_str(), &v) == 1) out[name].reset(v);
    }
  ERR_clear_error();
  return out;
}

PKeyPtr rsa_of(const RsaNumbers& numbers) {
  std::vector<std::pair<const char*, const BIGNUM*>> params;
  for (const auto& [name, value] : numbers) params.emplace_back(name.c_str(), value.get());
  return raw_rsa(params, EVP_PKEY_KEYPAIR);
}

BigNum copy_of(const BIGNUM* n) { return BigNum(BN_dup(n)); }

TEST(EbicsKey, PrivateKeysOfEveryShapeAreCheckedByTheirArithmetic) {
  RsaNumbers sound = numbers_of(*key_of("A005")->key());
  ASSERT_EQ(sound.size(), 8u);
  BIGNUM *p = sound["rsa-factor1"].get(), *q = sound["rsa-factor2"].get();
  BigNum lambda(BN_new()), pm1 = copy_of(p), qm1 = copy_of(q), gcd(BN_new());
  BN_sub_word(pm1.get(), 1);
  BN_sub_word(qm1.get(), 1);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  BN_gcd(gcd.get(), pm1.get(), qm1.get(), ctx.get());
  BN_mul(lambda.get(), pm1.get(), qm1.get(), ctx.get());
  BN_div(lambda.get(), nullptr, lambda.get(), gcd.get(), ctx.get());
  auto add = [&](const char* name, const BIGNUM* v) {
    return [&, name, v](RsaNumbers& k) { BN_add(k[name].get(), k[name].get(), v); };
  };
  struct Case {
    const char* what;
    std::function<void(RsaNumbers&)> change;
    bool loads;
  };
  const Case cases[] = {
      {"p and q swapped, with their CRT values",
       [&](RsaNumbers& k) {
         std::swap(k["rsa-factor1"], k["rsa-factor2"]);
         std::swap(k["rsa-exponent1"], k["rsa-exponent2"]);
         BN_mod_inverse(k["rsa-coefficient1"].get(), p, q, ctx.get());
       },
       true},
      {"d plus lambda(n)", add("d", lambda.get()), true},
      {"n, e and d alone",
       [](RsaNumbers& k) { std::erase_if(k, [](const auto& entry) { return entry.first.size() > 1; }); }, true},
      {"n, e and d alone, d changed",
       [](RsaNumbers& k) {
         std::erase_if(k, [](const auto& entry) { return entry.first.size() > 1; });
         BN_add_word(k["d"].get(), 2);
       },
       false},
      // Values that still fit their relation modulo the prime, but not the
      // one number each prime has for them.
      {"qInv plus p", add("rsa-coefficient1", p), false},
      {"dP plus (p - 1)", add("rsa-exponent1", pm1.get()), false},
  };
  for (const Case& c : cases) {
    RsaNumbers changed;
    for (const auto& [name, value] : sound) changed[name] = copy_of(value.get());
    c.change(changed);
    try {
      EbicsKey::from_pkey("A005", rsa_of(changed));
      EXPECT_TRUE(c.loads) << c.what;
    } catch (const ValueError& e) {
      EXPECT_FALSE(c.loads) << c.what;
      EXPECT_STREQ(e.what(), "Invalid private key") << c.what;
    }
  }

  // A key of three primes loads, in each form; a change of any of its
  // eleven numbers is refused.
  ossl::PkeyCtx gen(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* made = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(gen.get()), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), 2048), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(gen.get(), 3), 1);
  ASSERT_EQ(EVP_PKEY_generate(gen.get(), &made), 1);
  auto three = std::make_shared<const PKey>(ossl::Pkey(made));
  RsaNumbers numbers = numbers_of(*three);
  ASSERT_EQ(numbers.size(), 11u);
  for (int pkcs : {1, 8}) EXPECT_EQ(error_of_loading("A005", three->private_der(pkcs).view()), "loaded");
  for (const auto& [damaged, unused] : numbers) {
    RsaNumbers changed;
    for (const auto& [name, value] : numbers) changed[name] = copy_of(value.get());
    BN_add_word(changed[damaged].get(), 2);
    PKeyPtr broken = rsa_of(changed);
    EXPECT_EQ(error_of_loading("A005", broken->private_der(1).view()), "Invalid private key") << damaged;
    EXPECT_THROW(EbicsKey::from_pkey("A005", broken), ValueError) << damaged;
  }
}

TEST(EbicsKey, SignaturesByVersion) {
  std::string data = "<SignedInfo/>";
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  std::string prehashed(reinterpret_cast<char*>(digest), 32);
  for (const char* v : {"A005", "X002", "E002"}) {
    const auto& key = key_of(v);
    std::string sig = key->sign(data);
    EXPECT_EQ(sig.size(), 344u);
    EXPECT_EQ(sig, key->sign(data)) << v;
    EXPECT_EQ(sig, key->sign(prehashed, true)) << v;
    auto pub = public_half(*key);
    EXPECT_TRUE(pub->verify(data, sig));
    EXPECT_TRUE(pub->verify(prehashed, sig, true));
    EXPECT_FALSE(pub->verify("other", sig));
    EXPECT_FALSE(pub->verify(data, b64encode(std::string(256, 'x'))));
    EXPECT_FALSE(key_of("A006")->verify(data, sig));
  }
  const auto& a6 = key_of("A006");
  std::string s1 = a6->sign(data), s2 = a6->sign(prehashed, true);
  EXPECT_NE(s1, s2);
  auto pub = public_half(*a6);
  for (const auto& s : {s1, s2}) {
    EXPECT_TRUE(pub->verify(data, s));
    EXPECT_TRUE(pub->verify(prehashed, s, true));
  }
  EXPECT_THROW(a6->sign("short", true), ValueError);
  EXPECT_THROW(pub->sign(data), AttributeError);
}

TEST(EbicsKey, EncryptionAndFailedDecryption) {
  const auto& key = key_of("E002");
  auto pub = public_half(*key);
  std::string tk(16, '\x42');
  std::string c1 = pub->encrypt(tk), c2 = pub->encrypt(tk);
  EXPECT_EQ(c1.size(), 344u);
  EXPECT_NE(c1, c2);
  EXPECT_EQ(key->decrypt(c1).view(), tk);
  // A ciphertext of another key: the padding does not check out.
  std::string foreign = public_half(*key_of("X002"))->encrypt(tk);
  try {
    key->decrypt(foreign);
    FAIL();
  } catch (const ValueError& e) { EXPECT_STREQ(e.what(), "Decryption failed"); }
  EXPECT_THROW(key->decrypt(b64encode(std::string(256, '\0'))), ValueError);
  EXPECT_THROW(pub->encrypt(std::string(246, 'x')), ValueError);
}

TEST(EbicsKey, ExportFormsAndRefusals) {
  const auto& key = key_of("A006");
  auto pub = public_half(*key);
  EXPECT_EQ(key->export_key("PEM", {}, 8).data.view().substr(0, 27), "-----BEGIN PRIVATE KEY-----");
  EXPECT_EQ(key->export_key("PEM", {}, 1).data.view().substr(0, 31), "-----BEGIN RSA PRIVATE KEY-----");
  EXPECT_EQ(pub->export_key("PEM", {}, 1).data.view(), pub->export_key("PEM", {}, 8).data.view());
  EXPECT_EQ(pub->export_key("DER", {}, 1).data.view(), pub->export_key("DER", {}, 8).data.view());
  struct Case {
    const EbicsKey* key;
    const char* format;
    const char* passphrase;
    long long pkcs;
    bool certs;
    const char* message;
  } cases[] = {
      {key.get(), "XML", "", 2, false, "invalid pkcs version"},
      {key.get(), "XML", "", 8, false, "invalid format 'XML'"},
      {pub.get(), "PEM", "pw", 8, false, "encryption of public keys not supported"},
      {key.get(), "DER", "pw", 8, true, "encryption of DER formatted keys not supported"},
      {key.get(), "DER", "", 8, true, "certificates cannot be added to DER formatted key"},
  };
  for (const auto& c : cases) {
    try {
      c.key->export_key(c.format, c.passphrase, c.pkcs, c.certs);
      FAIL() << c.message;
    } catch (const Error& e) { EXPECT_STREQ(e.what(), c.message); }
  }
}

TEST(EbicsKey, TextForm) {
  const auto& key = key_of("A006");
  std::string s = key->str();
  EXPECT_EQ(s.substr(0, 61), "===================\nKey A006 (2048 bit)\n===================\n\n");
  EXPECT_NE(s.find("Exponent:\n01 00 01\n\nModulus:\n"), std::string::npos);
  EXPECT_EQ(s.back(), '\n');
  size_t hash = s.find("Hash (SHA-256):\n");
  EXPECT_EQ(s.size() - hash, 16u + 2 * 48u);
}

TEST(Certificates, SelfSignedCertificateFields) {
  const auto& key = key_of("X002");
  auto cert = key->create_certificate(names({{"CN", "Jane"}, {"O", "Acme"}, {"C", "DE"}}), 2);
  EXPECT_EQ(cert->version(), 3);
  EXPECT_EQ(BN_num_bits(cert->serial()) <= 128, true);
  auto dn = cert->distinguished_names();
  ASSERT_EQ(dn.size(), 3u);
  EXPECT_EQ(dn[0], (std::pair<std::string, std::string>{"commonName", "Jane"}));
  EXPECT_EQ(dn[2].first, "countryName");
  EXPECT_EQ(cert->not_after().date.year - cert->not_before().date.year, 2);
  // Extensions through OpenSSL's own reader.
  const auto* p = reinterpret_cast<const unsigned char*>(cert->der().data());
  ossl::X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(cert->der().size())));
  ASSERT_TRUE(x);
  EXPECT_EQ(X509_get_extension_flags(x.get()) & EXFLAG_CA, static_cast<uint32_t>(EXFLAG_CA));
  EXPECT_EQ(X509_get_key_usage(x.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_ext_count(x.get()), 4);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x.get(), i)), 0);
  EXPECT_EQ(X509_verify(x.get(), X509_get0_pubkey(x.get())), 1);
  EXPECT_NE(cert->serial(), nullptr);
  EXPECT_NE(BN_cmp(cert->serial(), key->create_certificate(names({{"CN", "Jane"}}))->serial()), 0);
}

TEST(Certificates, ChainsFromPemBlocksAndTheKeyCheck) {
  auto key = EbicsKey::generate("E002", 1536);
  auto own = key->create_certificate(names({{"CN", "own"}}));
  auto other = key_of("X002")->create_certificate(names({{"CN", "other"}}));
  std::string text = "intro\n" + own->pem() + std::string(key->export_key("PEM").data.view()) + other->pem();
  key->set_certificate({CertSource(text), CertSource(other->der()), CertSource(own)});
  ASSERT_EQ(key->cert_chain().size(), 4u);
  EXPECT_EQ(key->cert_chain()[0]->fingerprint(), own->fingerprint());
  EXPECT_EQ(key->cert_chain()[1]->fingerprint(), other->fingerprint());
  EXPECT_EQ(key->cert_chain()[3]->fingerprint(), own->fingerprint());
  EXPECT_THROW(key->set_certificate({CertSource(other)}), ValueError);
  EXPECT_THROW(key->set_certificate({CertSource(std::string(key->export_key("PEM").data.view()))}), IndexError);
  EXPECT_THROW(key->set_certificate({CertSource(own)}, names({{"CN", "x"}})), ValueError);
  EXPECT_EQ(key->cert_chain().size(), 4u);  // failures keep the chain
  // The public half takes its own certificate.
  auto pub = public_half(*key);
  pub->set_certificate({CertSource(own->pem())});
  EXPECT_EQ(pub->cert_chain().size(), 1u);
  EXPECT_NE(pub->str().find("\n\n================\nCertificate (v3)\n"), std::string::npos);
  key->set_certificate({});
  EXPECT_TRUE(key->cert_chain().empty());
}

TEST(Certificates, NameErrors) {
  const auto& key = key_of("A005");
  EXPECT_THROW(key->create_certificate({}), ValueError);
  EXPECT_THROW(key->create_certificate(names({{"cn", "x"}})), KeyError);
  EXPECT_THROW(key->create_certificate(names({{"C", "DEU"}})), ValueError);
  DnEntries bytes{{"CN", DnValue{DnValue::kBytes, "M\xfcller"}}};
  try {
    key->create_certificate(bytes);
    ADD_FAILURE();
  } catch (const UnicodeDecodeError& e) {
    EXPECT_EQ(e.encoding(), "ascii");
    EXPECT_EQ(e.bytes(), "M\xfcller");
    EXPECT_EQ(std::pair(e.start(), e.end()), std::pair(size_t(1), size_t(2)));
  }
  EXPECT_THROW(public_half(*key)->create_csr(names({{"CN", "x"}})), ValueError);
  std::string csr = key->create_csr(names({{"CN", "x"}}));
  EXPECT_EQ(csr.substr(0, 35), "-----BEGIN CERTIFICATE REQUEST-----");
}

TEST(X509Cert, ParsingForms) {
  auto cert = key_of("A005")->create_certificate(names({{"CN", "x"}}));
  std::string pem = cert->pem();
  for (const auto& form : {pem, "  " + pem.substr(0)}) (void)form;
  EXPECT_EQ(X509Cert::parse(pem)->der(), cert->der());
  EXPECT_EQ(X509Cert::parse(pem + "\n\n")->fingerprint(), cert->fingerprint());
  EXPECT_THROW(X509Cert::parse(" " + pem), ValueError);
  EXPECT_THROW(X509Cert::parse(cert->der().substr(0, 50)), ValueError);
  EXPECT_THROW(X509Cert::parse(cert->der() + "x"), ValueError);
  // The text between the lines is encoded as ASCII: the run of characters
  // that fails, counted in characters from the first one after BEGIN line.
  std::string accented = pem;
  accented.insert(pem.find('\n') + 5, "\xc3\xa9\xc3\xa9");
  try {
    X509Cert::parse(accented);
    ADD_FAILURE();
  } catch (const UnicodeEncodeError& e) {
    EXPECT_EQ(e.encoding(), "ascii");
    EXPECT_EQ(std::pair(e.start(), e.end()), std::pair(size_t(5), size_t(7)));
    EXPECT_EQ(e.text().substr(0, 9), "\n" + pem.substr(pem.find('\n') + 1, 4) + "\xc3\xa9\xc3\xa9");
  }
  EXPECT_EQ(cert->export_as("DER"), cert->der());
  EXPECT_THROW(cert->export_as("XML"), ValueError);
  std::string s = cert->str();
  EXPECT_EQ(s.substr(0, 36), "================\nCertificate (v3)\n==");
  EXPECT_EQ(s.back(), '\n');
}

TEST(Coding, AesPaddingAndTheSp800_38aVectors) {
  std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
  std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
  std::string plain = unhex(
      "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9"
      "b17ad2b417be66c3710");
  std::string expected = unhex(
      "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fa"
      "c09120eca307586e1a7");
  std::string cipher = aes_encrypt(plain, key, iv);
  ASSERT_EQ(cipher.size(), 80u);
  EXPECT_EQ(cipher.substr(0, 64), expected);
  EXPECT_EQ(aes_decrypt(cipher, key, iv), plain);
  for (size_t len : {0u, 15u, 16u, 17u}) {
    std::string data(len, 'a');
    std::string c = aes_encrypt(data, key);
    EXPECT_EQ(c.size(), (len / 16 + 1) * 16);
    EXPECT_EQ(c, aes_encrypt(data, key, std::string(16, '\0')));
    EXPECT_EQ(aes_decrypt(c, key), data);
  }
  for (size_t klen : {24u, 32u})
    EXPECT_EQ(aes_decrypt(aes_encrypt("x", std::string(klen, 'k')), std::string(klen, 'k')), "x");
  EXPECT_THROW(aes_encrypt("x", std::string(15, 'k')), ValueError);
  EXPECT_THROW(aes_encrypt("x", key, "short"), ValueError);
  EXPECT_THROW(aes_decrypt(std::string(17, 'x'), key), ValueError);
  EXPECT_THROW(aes_decrypt("", key), TypeError);
}

TEST(Coding, UnpaddingReadsOnlyTheLastByte) {
  std::string key(16, 'k');
  auto raw_encrypt = [&](std::string block) {
    // The padding added by aes_encrypt makes a second block; drop it.
    return aes_encrypt(block, key).substr(0, 16);
  };
  std::string b(16, 'x');
  b[15] = 5;
  EXPECT_EQ(aes_decrypt(raw_encrypt(b), key), std::string(11, 'x'));
  b[15] = 0;
  EXPECT_EQ(aes_decrypt(raw_encrypt(b), key), "");
  b[15] = 17;
  EXPECT_EQ(aes_decrypt(raw_encrypt(b), key), "");
}

TEST(Coding, PackAndUnpack) {
  std::string data = "<Document>statement</Document>";
  std::string key(16, '\x07');
  std::string packed = pack(data);
  EXPECT_EQ(unhex(hexlify(b64decode(packed))).substr(0, 2), std::string("\x78\x9c", 2));
  EXPECT_EQ(unpack(packed), data);
  std::string enc = pack(data, key);
  EXPECT_EQ(unpack(enc, key), data);
  std::string broken;
  for (size_t i = 0; i < enc.size(); ++i) broken += enc[i] + std::string(i % 10 == 9 ? "\n" : "");
  EXPECT_EQ(unpack(broken, key), data);
  EXPECT_THROW(unpack(enc, std::string(16, '\x08')), ZlibError);
  EXPECT_THROW(unpack(pack(std::string(5000, 'z')).substr(0, 20)), ZlibError);
  EXPECT_EQ(unpack(pack("")), "");
}

TEST(Coding, UnpackedOrderDataIsBoundedAndComesBackWhole) {
  // Some megabytes, so that the data spans several pieces.
  std::string data;
  for (unsigned i = 0; data.size() < (3u << 20); ++i) data += std::to_string(i * 2654435761u) + ";";
  std::string key(16, '\x07');
  std::string packed = pack(data), encrypted = pack(data, key);
  EXPECT_EQ(unpack(packed), data);
  Inflated pieces = unpack_pieces(encrypted, key);
  ASSERT_EQ(pieces.size(), data.size());
  for (size_t n : {size_t(0), size_t(4), data.size() - 1, data.size(), data.size() + 5})
    EXPECT_EQ(pieces.prefix(n), data.substr(0, n)) << n;
  std::string moved(data.size(), '\0');
  pieces.move_to(moved.data());
  EXPECT_EQ(moved, data);
  EXPECT_EQ(pieces.size(), 0u);
  // Exactly the limit is returned; a byte more is refused, with or without key.
  EXPECT_EQ(unpack_pieces(packed, {}, data.size()).take().view(), data);
  for (const auto& [input, k] : {std::pair{packed, std::string()}, std::pair{encrypted, key}}) {
    try {
      unpack_pieces(input, k, data.size() - 1);
      ADD_FAILURE();
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(),
                "order data too large: it unpacks to more than " + std::to_string(data.size() - 1) + " bytes");
    }
  }
  EXPECT_EQ(unpack_pieces(pack(""), {}, 0).take().view(), "");
  EXPECT_THROW(unpack_pieces(pack("x"), {}, 0), ValueError);
}

TEST(Coding, TakeHandsOverOnePieceAndJoinsSeveral) {
  // Filled as a reader does: pieces of 4, 8 and 16 bytes.
  auto filled = [](size_t n) {
    Inflated data;
    std::string expected;
    while (expected.size() < n) {
      std::span<char> room = data.room(4, 100);
      size_t part = std::min(room.size(), n - expected.size());
      std::fill_n(room.data(), part, static_cast<char>('a' + expected.size() % 26));
      expected.append(room.data(), part);
      data.wrote(part);
    }
    return std::pair{std::move(data), expected};
  };
  auto [one, three_bytes] = filled(3);
  const char* piece = one.room(4, 100).data() - 3;
  Block block = one.take();
  EXPECT_EQ(block.data.get(), piece);  // not copied: large data is never held twice
  EXPECT_EQ(block.view(), three_bytes);
  auto [several, expected] = filled(20);
  EXPECT_EQ(several.take().view(), expected);
  EXPECT_EQ(several.size(), 0u);
  EXPECT_EQ(Inflated().take().view(), "");
}

TEST(Coding, Nonce) {
  EXPECT_EQ(nonce().size(), 32u);
  EXPECT_EQ(nonce(8).size(), 16u);
  EXPECT_EQ(nonce(0), "");
  EXPECT_NE(nonce(), nonce());
  EXPECT_EQ(nonce().find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(Setup, TablesAndNames) {
  EXPECT_EQ(technical_return_codes().size(), 30u);
  EXPECT_EQ(functional_return_codes().size(), 38u);
  EXPECT_STREQ(return_code_name(technical_return_codes(), 91002), "EBICS_INVALID_USER_OR_USER_STATE");
  EXPECT_STREQ(return_code_name(functional_return_codes(), 91002), "EBICS_DOWNLOAD_UNSIGNED_ONLY");
  EXPECT_EQ(return_code_name(functional_return_codes(), 60000), nullptr);
  EXPECT_STREQ(xml_namespace("H004"), "urn:org:ebics:H004");
  EXPECT_EQ(xml_namespaces().size(), 6u);
  EXPECT_EQ(dn_lookup("CN"), dn_lookup("commonName"));
  EXPECT_EQ(dn_lookup("cn"), nullptr);
  EXPECT_STREQ(dn_lookup("emailAddress")->oid, "1.2.840.113549.1.9.1");
  EXPECT_EQ(letter_texts().size(), 26u);
  EXPECT_STREQ(letter_text("en", "BIT"), "bit");
  EXPECT_EQ(letter_text("it", "BIT"), nullptr);
}

}  // namespace
}  // namespace kestrum::ebics
