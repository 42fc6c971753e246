// The key ring's derivation runs its iterations in slices of its own: the
// blocks stay those of OpenSSL's one call, on either side of a slice border
// and at the highest count a blob holds, and each slice ends at a checkpoint.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <ostream>
#include <string>

#include "core/exit_gate.hpp"
#include "ebics/keyring/pbkdf2.hpp"

namespace kestrum::ebics {
namespace {

constexpr long long kSlice = kDerivationSlice;
const std::string kPassphrase = "correct horse battery";
const std::string kSalt = "0123456789abcdef";

struct Row {
  const char* digest;
  long long iterations;
  size_t blocks;
  std::string passphrase = kPassphrase;
};

void PrintTo(const Row& row, std::ostream* out) {
  *out << row.digest << ", " << row.iterations << " iterations, " << row.blocks << " blocks, passphrase \""
       << row.passphrase << '"';
}

const Row kRows[] = {
    {"SHA1", kSlice - 1, 1},
    {"SHA1", kSlice, 2},
    {"SHA1", kSlice + 1, 1},
    {"SHA1", 2 * kSlice + 1, 3},
    {"SHA256", kSlice - 1, 2},
    {"SHA256", kSlice, 1},
    {"SHA256", kSlice + 1, 2},
    {"SHA256", 2 * kSlice + 1, 1},
    // HMAC keyed with no bytes at all, not with the key of the one before.
    {"SHA1", kSlice + 1, 1, ""},
    // Seconds of work: the key ring's own digest only.
    {"SHA1", kMaxIterations, 1},
};

class DerivationBlocks : public ::testing::TestWithParam<Row> {};

TEST_P(DerivationBlocks, AreThoseOfOneLibraryCall) {
  const Row& row = GetParam();
  const EVP_MD* md = EVP_get_digestbyname(row.digest);
  ASSERT_NE(md, nullptr);
  const PBKDF2 kdf(row.passphrase, 8, md);
  Secret expected(row.blocks * kdf.digest_size());
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(row.passphrase.data(), static_cast<int>(row.passphrase.size()),
                              reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()),
                              static_cast<int>(row.iterations), md, static_cast<int>(expected.size()),
                              expected.data()),
            1);
  EXPECT_EQ(kdf.blocks(row.blocks, kSalt, row.iterations), expected);
}

INSTANTIATE_TEST_SUITE_P(Counts, DerivationBlocks, ::testing::ValuesIn(kRows), [](const auto& info) {
  const Row& row = info.param;
  return std::string(row.digest) + "_" + std::to_string(row.iterations) + "_iterations_" +
         std::to_string(row.blocks) + "_blocks" + (row.passphrase.empty() ? "_empty_passphrase" : "");
});

// One checkpoint per slice of each block; a blob's encryption and decryption
// pass one more before the AES set-up, then one per AES slice (one here).
TEST(DerivationSlices, EndAtACheckpointEach) {
  const PBKDF2 sha1 = PBKDF2::of_text(kPassphrase);
  const PBKDF2 sha256(kPassphrase, kPassphrase.size(), EVP_sha256());
  struct Case {
    const PBKDF2& kdf;
    long long length, iterations, checkpoints;
  } cases[] = {
      {sha1, 16, kSlice, 1},
      {sha1, 16, kSlice + 1, 2},
      {sha1, 32, 2 * kSlice + 1, 2 * 3},  // two blocks of 20 bytes
      {sha256, 32, 2 * kSlice, 2},
  };
  for (const Case& c : cases) {
    exit_gate::testing::CheckpointCount count;
    c.kdf.derive(c.length, kSalt, c.iterations);
    EXPECT_EQ(count.passed(), c.checkpoints) << c.length << " bytes, " << c.iterations << " iterations";
  }
  std::string blob;
  {
    exit_gate::testing::CheckpointCount count;
    blob = sha1.encrypt("key bytes", kSlice + 1);
    EXPECT_EQ(count.passed(), 2 + 1 + 1);
  }
  exit_gate::testing::CheckpointCount count;
  EXPECT_EQ(sha1.decrypt(blob).view(), "key bytes");
  EXPECT_EQ(count.passed(), 2 + 1 + 1);
}

}  // namespace
}  // namespace kestrum::ebics
