// The key ring's derivation, in slices with a checkpoint after each, against
// OpenSSL's one-call PKCS5_PBKDF2_HMAC: one block of ITERATIONS iterations
// per run, so that a timer of the whole process sees the iterations, not the
// start-up.
//
//   build/dev-NAME/bench_pbkdf2 sliced|library ITERATIONS [sha1|sha256]
//
// Prints the block in hex (the same for both) and the nanoseconds per
// iteration measured inside.
#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ebics/keyring/pbkdf2.hpp"

namespace {

const std::string kPassphrase = "correct horse battery";
const std::string kSalt = "0123456789abcdef";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::strcmp(argv[1], "sliced") != 0 && std::strcmp(argv[1], "library") != 0)) {
    std::fprintf(stderr, "usage: %s sliced|library ITERATIONS [sha1|sha256]\n", argv[0]);
    return 2;
  }
  const long long iterations = std::atoll(argv[2]);
  const EVP_MD* md = argc > 3 && std::strcmp(argv[3], "sha256") == 0 ? EVP_sha256() : EVP_sha1();
  const kestrum::ebics::PBKDF2 kdf(kPassphrase, kPassphrase.size(), md);
  kestrum::ebics::Secret block(kdf.digest_size());

  const auto start = std::chrono::steady_clock::now();
  if (argv[1][0] == 's') {
    block = kdf.blocks(1, kSalt, iterations);
  } else if (PKCS5_PBKDF2_HMAC(kPassphrase.data(), static_cast<int>(kPassphrase.size()),
                               reinterpret_cast<const unsigned char*>(kSalt.data()), static_cast<int>(kSalt.size()),
                               static_cast<int>(iterations), md, static_cast<int>(block.size()), block.data()) != 1) {
    std::fprintf(stderr, "derivation failed\n");
    return 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  for (unsigned char c : block) std::printf("%02x", c);
  std::printf(" %.1f ns/iteration\n", seconds * 1e9 / static_cast<double>(iterations));
  return 0;
}
