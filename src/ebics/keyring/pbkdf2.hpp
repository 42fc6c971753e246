// The passphrase key derivation of the key ring and the encrypted key blob
// that the key file stores for every private key.
//
//   PBKDF2 kdf = PBKDF2::of_text(passphrase);      // at least 8 characters
//   std::string blob = kdf.encrypt(der, 50000);    // field | IV | ciphertext
//   Secret der2 = kdf.decrypt(blob);               // count read from the blob
//
// The derivation is PBKDF2-HMAC (SHA-1 unless told otherwise) except for one
// trait every stored blob depends on: each block is cut to its minimal
// big-endian form before the blocks are joined, so a block that starts with
// 0x00 loses those bytes and the key differs from the RFC 2898 key. Nothing
// in a blob checks the passphrase: a wrong one yields other bytes.
//
// A derivation runs its iterations in slices of kDerivationSlice with the exit
// gate's checkpoint after each, so a process that ends meanwhile waits for
// one slice, not for seconds of a high count: one of n iterations passes
// blocks * ceil(n / kDerivationSlice) checkpoints, blocks being
// ceil(length / digest_size()). encrypt and decrypt pass one more between
// the derivation and the AES set-up, then the AES layer's own.
#pragma once
#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "ebics/keys/secret.hpp"

namespace kestrum::ebics {

// Bounds of the iteration count of a blob (the top one is its 3-byte field).
inline constexpr long long kMinIterations = 1000;
inline constexpr long long kMaxIterations = 0xFFFFFF;

// Iterations of one slice of a derivation: a few milliseconds on a slow
// machine, and enough that the checkpoints cost nothing measurable.
inline constexpr long long kDerivationSlice = 1000;

class KESTRUM_API PBKDF2 {
 public:
  // passphrase: the bytes the HMAC is keyed with; length: its length as the
  // minimum counts it (characters of a text, bytes of bytes). ValueError
  // "passphrase must be at least 8 characters long" below 8. digest nullptr
  // is SHA-1.
  PBKDF2(std::string_view passphrase, size_t length, const EVP_MD* digest = nullptr);
  // A text passphrase (UTF-8), counted in characters.
  static PBKDF2 of_text(std::string_view utf8);

  size_t digest_size() const;
  // HMAC of msg under the passphrase.
  Secret prf(std::string_view msg) const;
  // The derived key of `length` bytes (shorter only in the rare case the
  // blocks lost more zero bytes than the last block had to spare; empty for
  // length 0 or less). ValueError for a salt of fewer than 8 bytes or fewer
  // than 1000 iterations.
  Secret derive(long long length, std::string_view salt, long long iterations = 10000) const;
  // The RFC 8018 blocks T_1 .. T_count, joined whole (iterations at least 1).
  Secret blocks(size_t count, std::string_view salt, long long iterations) const;

  // The encrypted key blob of data under a fresh random IV (also the salt).
  // ValueError "keysize must be one of (16, 24, 32)", then "max number of
  // iterations exceeded", then the derivation's minimum.
  std::string encrypt(std::string_view data, long long iterations = 10000, long long keysize = 16) const;
  // The plaintext of a blob; the derivation's errors for a short IV or a count
  // below the minimum, the AES layer's for a damaged ciphertext.
  Secret decrypt(std::string_view blob, long long keysize = 16) const;

  // Same passphrase bytes under the same digest (compared as the HMAC of
  // empty data under each).
  bool operator==(const PBKDF2& other) const;

 private:
  Secret passphrase_;
  const EVP_MD* digest_;
};

}  // namespace kestrum::ebics
