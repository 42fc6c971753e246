// Order-data coding against the same steps done directly with zlib and
// OpenSSL: compress + AES-128-CBC (EBICS padding, zero IV) + Base64 and back.
//
//   build/dev-NAME/bench_ebics_coding FILE [REPEAT]
//
// Prints the best time in seconds of each: "direct_pack direct_unpack
// core_pack core_unpack". bench/bench_ebics.py runs it for its baseline.
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/handle.hpp"
#include "ebics/keys/coding.hpp"

namespace {

// A fixed 16-byte AES-128 key. main passes the same bytes to the core functions as a string, so
// both paths encrypt with one key.
const unsigned char kKey[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kIv[16] = {};

// The buffer holds compressBound plus 16 bytes, so the padding always fits. n is 16 - zlen % 16,
// always 1 to 16: for zlen 37, n is 11, giving ten zero bytes, then the byte 11, and len 48. A
// zlen that is a multiple of 16 gets a whole extra block ending in 16.
std::string direct_pack(const std::string& data) {
  uLongf zlen = compressBound(data.size());
  std::vector<unsigned char> z(zlen + 16);
  compress2(z.data(), &zlen, reinterpret_cast<const Bytef*>(data.data()), data.size(), Z_DEFAULT_COMPRESSION);
  size_t n = 16 - zlen % 16;
  std::fill(z.begin() + zlen, z.begin() + zlen + n - 1, 0);
  z[zlen + n - 1] = static_cast<unsigned char>(n);
  size_t len = zlen + n;
  kestrum::Handle<EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, kKey, kIv);
  // The padding was added by hand above, so OpenSSL's own padding is off; CBC then writes exactly
  // len bytes in place.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out = 0;
  EVP_EncryptUpdate(ctx.get(), z.data(), &out, z.data(), static_cast<int>(len));
  // Base64 needs 4 * ceil(len / 3) characters, for example 64 for len 48; the string is then cut
  // to the count EVP_EncodeBlock returns.
  std::string b64(4 * ((len + 2) / 3), '\0');
  int m = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), z.data(), static_cast<int>(len));
  b64.resize(static_cast<size_t>(m));
  return b64;
}

// EVP_DecodeBlock counts each '=' as a decoded byte, so n can be too large. Rounding down to whole
// 16-byte blocks drops them: 32 bytes encode as 44 characters with one '=', which decode as 33
// bytes, and the rounding gives back 32.
std::string direct_unpack(const std::string& b64, size_t plain_size) {
  std::vector<unsigned char> raw(b64.size() / 4 * 3);
  int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  size_t len = static_cast<size_t>(n) / 16 * 16;
  kestrum::Handle<EVP_CIPHER_CTX_free> ctx(EVP_CIPHER_CTX_new());
  EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, kKey, kIv);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int out = 0;
  EVP_DecryptUpdate(ctx.get(), raw.data(), &out, raw.data(), static_cast<int>(len));
  // The last decrypted byte is the pad count written by the packer, so subtracting it leaves just
  // the compressed data.
  len -= raw[len - 1];
  // uncompress needs the original size known beforehand as its output capacity; plen then holds
  // the length actually produced.
  std::string plain(plain_size, '\0');
  uLongf plen = plain_size;
  uncompress(reinterpret_cast<Bytef*>(plain.data()), &plen, raw.data(), len);
  plain.resize(plen);
  return plain;
}

// Returns the shortest wall time of repeat calls. A repeat of zero or less returns 1e30.
template <class F>
double best(int repeat, F f) {
  double t = 1e30;
  for (int i = 0; i < repeat; ++i) {
    auto a = std::chrono::steady_clock::now();
    f();
    t = std::min(t, std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count());
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [REPEAT]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // REPEAT defaults to 3; atoi turns a non-numeric argument into 0.
  int repeat = argc > 2 ? std::atoi(argv[2]) : 3;
  std::string key(reinterpret_cast<const char*>(kKey), 16);

  std::string packed = direct_pack(data);
  // Before timing, every pack and unpack is checked against the direct results, so the timings
  // compare equal work. Any difference ends the run with status 1.
  if (kestrum::ebics::pack(data, key) != packed || direct_unpack(packed, data.size()) != data ||
      kestrum::ebics::unpack(packed, key) != data) {
    std::fprintf(stderr, "results differ\n");
    return 1;
  }
  // The results are thrown away; only the times are kept.
  double dp = best(repeat, [&] { direct_pack(data); });
  double du = best(repeat, [&] { direct_unpack(packed, data.size()); });
  double cp = best(repeat, [&] { kestrum::ebics::pack(data, key); });
  double cu = best(repeat, [&] { kestrum::ebics::unpack(packed, key); });
  std::printf("%.6f %.6f %.6f %.6f\n", dp, du, cp, cu);
  return 0;
}
