#include "ebics/keyring/pbkdf2.hpp"

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "core/pytext.hpp"
#include "ebics/keys/coding.hpp"

namespace kestrum::ebics {

namespace {

void check_keysize(long long keysize) {
  if (keysize != 16 && keysize != 24 && keysize != 32) throw ValueError("keysize must be one of (16, 24, 32)");
}

// Big-endian value of up to three bytes.
long long be24(std::string_view bytes) {
  long long v = 0;
  for (unsigned char c : bytes.substr(0, 3)) v = (v << 8) | c;
  return v;
}

}  // namespace

PBKDF2::PBKDF2(std::string_view passphrase, size_t length, const EVP_MD* digest)
    : passphrase_(passphrase), digest_(digest ? digest : EVP_sha1()) {
  if (length < 8) throw ValueError("passphrase must be at least 8 characters long");
}

PBKDF2 PBKDF2::of_text(std::string_view utf8) { return PBKDF2(utf8, pytext::char_count(utf8)); }

size_t PBKDF2::digest_size() const { return static_cast<size_t>(EVP_MD_get_size(digest_)); }

Secret PBKDF2::prf(std::string_view msg) const {
  Secret out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  if (HMAC(digest_, passphrase_.data(), static_cast<int>(passphrase_.size()),
           reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), out.data(), &len) == nullptr)
    throw RuntimeError("HMAC failed");
  out.resize(len);
  return out;
}

Secret PBKDF2::derive(long long length, std::string_view salt, long long iterations) const {
  if (salt.size() < 8) throw ValueError("salt must be at least 8 characters long");
  if (iterations < kMinIterations) throw ValueError("number of iterations must be at least 1000");
  if (length <= 0) return {};
  if (iterations > 0x7FFFFFFF) throw ValueError("max number of iterations exceeded");
  const size_t h = digest_size();
  const size_t blocks = (static_cast<size_t>(length) + h - 1) / h;
  // Each block T_i is the RFC 2898 block; only the joining differs, so the
  // library routine computes the full blocks and they are joined here.
  Secret full(blocks * h);
  if (PKCS5_PBKDF2_HMAC(passphrase_.chars(), static_cast<int>(passphrase_.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), digest_, static_cast<int>(full.size()), full.data()) != 1)
    throw RuntimeError("key derivation failed");
  Secret out;
  out.reserve(full.size());
  for (size_t b = 0; b < blocks; ++b) {
    size_t i = b * h, end = i + h;
    while (i < end && full[i] == 0) ++i;  // minimal big-endian form of the block
    out.insert(out.end(), full.begin() + static_cast<long>(i), full.begin() + static_cast<long>(end));
  }
  if (out.size() > static_cast<size_t>(length)) out.resize(static_cast<size_t>(length));
  return out;
}

std::string PBKDF2::encrypt(std::string_view data, long long iterations, long long keysize) const {
  check_keysize(keysize);
  if (iterations > kMaxIterations) throw ValueError("max number of iterations exceeded");
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) throw RuntimeError("random source failed");
  std::string_view salt(reinterpret_cast<const char*>(iv), sizeof iv);
  Secret key = derive(keysize, salt, iterations);
  std::string cipher = aes_encrypt(data, key.view(), salt);
  const long long field = iterations ^ be24(salt);
  std::string blob;
  blob.reserve(3 + 16 + cipher.size());
  blob += static_cast<char>((field >> 16) & 0xFF);
  blob += static_cast<char>((field >> 8) & 0xFF);
  blob += static_cast<char>(field & 0xFF);
  blob += salt;
  blob += cipher;
  return blob;
}

Secret PBKDF2::decrypt(std::string_view blob, long long keysize) const {
  check_keysize(keysize);
  std::string_view field = blob.substr(0, 3);
  std::string_view iv = blob.size() > 3 ? blob.substr(3, 16) : std::string_view();
  std::string_view cipher = blob.size() > 19 ? blob.substr(19) : std::string_view();
  const long long iterations = be24(field) ^ be24(iv);
  Secret key = derive(keysize, iv, iterations);
  std::string plain = aes_decrypt(cipher, key.view(), iv);
  Secret out(plain);
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

bool PBKDF2::operator==(const PBKDF2& other) const {
  if (EVP_MD_get_type(digest_) != EVP_MD_get_type(other.digest_)) return false;
  Secret a = prf({}), b = other.prf({});
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrum::ebics
