/*
 * Implements the passphrase derivation and the encrypted key blob. derive checks salt and count,
 * has blocks compute the PBKDF2 blocks with one keyed HMAC context, then strips each block's
 * leading zero bytes before joining and truncating. encrypt draws a 16-byte IV that also serves as
 * salt, derives the AES key, and prefixes the ciphertext with the IV and a 3-byte field holding
 * the count XORed with the IV's first three bytes. decrypt reads that field back to recover the
 * count before deriving the same key.
 */
#include "ebics/keyring/pbkdf2.hpp"

#include <openssl/core_names.h>
#include <openssl/hmac.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <cstring>

#include "core/exit_gate.hpp"
#include "core/handle.hpp"
#include "core/pytext.hpp"
#include "core/slices.hpp"
#include "ebics/keys/coding.hpp"

namespace kestrum::ebics {

namespace {

using Mac = Handle<EVP_MAC_free>;
using MacCtx = Handle<EVP_MAC_CTX_free>;

void check_keysize(long long keysize) {
  if (keysize != 16 && keysize != 24 && keysize != 32) throw ValueError("keysize must be one of (16, 24, 32)");
}

// Big-endian value of up to three bytes.
long long be24(std::string_view bytes) {
  // Bytes beyond the third are ignored and an empty view gives 0; e.g. 01 02 03 gives 0x010203 =
  // 66051.
  long long v = 0;
  for (unsigned char c : bytes.substr(0, 3)) v = (v << 8) | c;
  return v;
}

}  // namespace

PBKDF2::PBKDF2(std::string_view passphrase, size_t length, const EVP_MD* digest)
    : passphrase_(passphrase), digest_(digest ? digest : EVP_sha1()) {
  // The minimum is checked against the caller's length, not the byte size of passphrase, so
  // of_text counts characters while the HMAC is keyed with all the bytes.
  if (length < 8) throw ValueError("passphrase must be at least 8 characters long");
}

PBKDF2 PBKDF2::of_text(std::string_view utf8) { return PBKDF2(utf8, pytext::char_count(utf8)); }

size_t PBKDF2::digest_size() const { return static_cast<size_t>(EVP_MD_get_size(digest_)); }

Secret PBKDF2::prf(std::string_view msg) const {
  // Fills a buffer of the largest digest size and then cuts it to the real tag length, e.g. 20
  // bytes for SHA-1.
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
  // A non-positive length returns empty only after salt and minimum count have passed; the upper
  // count check comes later.
  if (length <= 0) return {};
  if (iterations > 0x7FFFFFFF) throw ValueError("max number of iterations exceeded");
  const size_t h = digest_size();
  // count is ceil(length / h): with SHA-1 (h 20), 16 bytes need one block and 32 need two.
  const size_t count = (static_cast<size_t>(length) + h - 1) / h;
  // Each block T_i is the RFC 2898 block; only the joining differs.
  Secret full = blocks(count, salt, iterations);
  Secret out;
  out.reserve(full.size());
  for (size_t b = 0; b < count; ++b) {
    size_t i = b * h, end = i + h;
    while (i < end && full[i] == 0) ++i;  // minimal big-endian form of the block
    out.insert(out.end(), full.begin() + static_cast<long>(i), full.begin() + static_cast<long>(end));
  }
  // With SHA-1 and length 32, two 20-byte blocks give 40 bytes, cut to 32. If the first block lost
  // 9 leading zeros, only 11 + 20 = 31 bytes remain and the key comes back short.
  if (out.size() > static_cast<size_t>(length)) out.resize(static_cast<size_t>(length));
  return out;
}

// The library's one-call PKCS5_PBKDF2_HMAC cannot stop between iterations,
// so the loop is ours, built as that routine's: one HMAC context keyed once
// and started again from the key's state for every iteration.
Secret PBKDF2::blocks(size_t count, std::string_view salt, long long iterations) const {
  const size_t h = digest_size();
  Mac hmac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  MacCtx ctx(hmac ? EVP_MAC_CTX_new(hmac.get()) : nullptr);
  // A failed HMAC fetch and a failed context allocation both end in this same error.
  if (!ctx) throw RuntimeError("key derivation failed");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(digest_)), 0),
      OSSL_PARAM_construct_end()};
  // A null key would mean "keep the key": an empty passphrase needs a pointer.
  static const unsigned char kEmpty = 0;
  if (EVP_MAC_init(ctx.get(), passphrase_.empty() ? &kEmpty : passphrase_.data(), passphrase_.size(), params) != 1)
    throw RuntimeError("key derivation failed");
  EVP_MAC_CTX* mac = ctx.get();
  const auto* salt_bytes = reinterpret_cast<const unsigned char*>(salt.data());
  // out holds the count blocks back to back; u is the current U_j, reused across iterations and
  // blocks.
  Secret out(count * h), u(h);
  for (size_t b = 0; b < count; ++b) {
    unsigned char* t = out.data() + b * h;
    // The block index is 1-based and written big-endian in four bytes, e.g. block 1 gives 00 00 00
    // 01.
    const size_t i = b + 1;
    const unsigned char index[4] = {static_cast<unsigned char>(i >> 24), static_cast<unsigned char>(i >> 16),
                                    static_cast<unsigned char>(i >> 8), static_cast<unsigned char>(i)};
    for_each_slice(
        static_cast<size_t>(iterations),
        [&](size_t at, size_t n) {
          for (size_t j = at; j < at + n; ++j) {
            // U_1 = PRF(P, S || INT(i)), U_j = PRF(P, U_j-1); T_i is their XOR.
            const bool fed = EVP_MAC_init(mac, nullptr, 0, nullptr) == 1 &&
                             (j == 0 ? EVP_MAC_update(mac, salt_bytes, salt.size()) == 1 &&
                                           EVP_MAC_update(mac, index, sizeof index) == 1
                                     : EVP_MAC_update(mac, u.data(), h) == 1);
            size_t len = 0;
            if (!fed || EVP_MAC_final(mac, u.data(), &len, h) != 1) throw RuntimeError("key derivation failed");
            // The first U starts the block and each later one is XORed into it.
            if (j == 0)
              std::memcpy(t, u.data(), h);
            else
              for (size_t k = 0; k < h; ++k) t[k] ^= u[k];
          }
        },
        static_cast<size_t>(kDerivationSlice));
  }
  return out;
}

std::string PBKDF2::encrypt(std::string_view data, long long iterations, long long keysize) const {
  check_keysize(keysize);
  // A count above 0xFFFFFF cannot fit the 3-byte field, so it is refused before any derivation
  // runs.
  if (iterations > kMaxIterations) throw ValueError("max number of iterations exceeded");
  unsigned char iv[16];
  if (RAND_bytes(iv, sizeof iv) != 1) throw RuntimeError("random source failed");
  std::string_view salt(reinterpret_cast<const char*>(iv), sizeof iv);
  // The 16 random bytes are both the PBKDF2 salt and the AES IV; the key is keysize bytes (16, 24
  // or 32).
  Secret key = derive(keysize, salt, iterations);
  exit_gate::checkpoint();  // the AES set-up enters OpenSSL before its first slice
  std::string cipher = aes_encrypt(data, key.view(), salt);
  // E.g. count 10000 (0x002710) with an IV starting 01 02 03 stores 0x012513.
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
  // Undoing the XOR with the same three IV bytes restores the count. A truncated blob gives a
  // short IV, which derive rejects as a salt under 8 bytes.
  const long long iterations = be24(field) ^ be24(iv);
  Secret key = derive(keysize, iv, iterations);
  exit_gate::checkpoint();  // the AES set-up enters OpenSSL before its first slice
  std::string plain = aes_decrypt(cipher, key.view(), iv);
  Secret out(plain);
  // Wipes the intermediate string copy once the plaintext is held in a Secret.
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

bool PBKDF2::operator==(const PBKDF2& other) const {
  // Compares the digest types first, then the HMAC tags of empty input in constant time, so equal
  // passphrase bytes under one digest compare equal.
  if (EVP_MD_get_type(digest_) != EVP_MD_get_type(other.digest_)) return false;
  Secret a = prf({}), b = other.prf({});
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace kestrum::ebics
