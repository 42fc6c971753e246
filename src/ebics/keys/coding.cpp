#include "ebics/keys/coding.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/ascii.hpp"
#include "core/codecs.hpp"
#include "core/handle.hpp"
#include "core/libc_locked.hpp"
#include "core/slices.hpp"
#include "ebics/keys/errors.hpp"
#include "ebics/keys/ossl.hpp"

namespace kestrum::ebics {

ZlibError::~ZlibError() = default;

namespace {

const EVP_CIPHER* aes_cbc(std::string_view key, std::string_view iv) {
  if (!iv.empty() && iv.size() != 16)
    throw ValueError("Invalid IV size (" + std::to_string(iv.size() * 8) + ") for CBC.");
  switch (key.size()) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
  }
  throw ValueError("Invalid key size (" + std::to_string(key.size() * 8) + ") for AES.");
}

// Runs AES-CBC without padding over buf in place, in slices.
void aes_cbc_inplace(unsigned char* buf, size_t len, std::string_view key, std::string_view iv, bool encrypt) {
  const EVP_CIPHER* cipher = aes_cbc(key, iv);
  static const unsigned char zero_iv[16] = {};
  const unsigned char* ivp = iv.empty() ? zero_iv : reinterpret_cast<const unsigned char*>(iv.data());
  ossl::CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw std::bad_alloc();
  if (EVP_CipherInit_ex2(ctx.get(), cipher, reinterpret_cast<const unsigned char*>(key.data()), ivp, encrypt ? 1 : 0,
                         nullptr) != 1)
    throw RuntimeError("AES set-up failed: " + ossl::last_error());
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // Slices are whole blocks, so CBC chains through them as through one call.
  for_each_slice(len, [&](size_t at, size_t n) {
    int out = 0;
    if (EVP_CipherUpdate(ctx.get(), buf + at, &out, buf + at, static_cast<int>(n)) != 1)
      throw RuntimeError("AES failed: " + ossl::last_error());
  });
  int tail = 0;
  if (EVP_CipherFinal_ex(ctx.get(), buf + len, &tail) != 1) throw RuntimeError("AES failed: " + ossl::last_error());
}

// Appends the EBICS padding to data held in buf (capacity for 16 more bytes).
size_t pad(std::string& buf, size_t len) {
  size_t n = 16 - len % 16;
  buf.resize(len + n);
  std::fill(buf.begin() + static_cast<long>(len), buf.end() - 1, '\0');
  buf.back() = static_cast<char>(n);
  return len + n;
}

std::string unpad(std::string plain) {
  if (plain.empty()) throw TypeError("ord() expected a character, but string of length 0 found");
  size_t n = static_cast<unsigned char>(plain.back());
  // A count of 0 drops everything, as slicing to -0 does.
  if (n == 0 || n >= plain.size()) return {};
  plain.resize(plain.size() - n);
  return plain;
}

[[noreturn]] void zlib_failed(int code, const char* what, const z_stream& zs) {
  char msg[160];
  std::snprintf(msg, sizeof msg, "Error %d while %s: %s", code, what, zs.msg ? zs.msg : zError(code));
  throw ZlibError(msg);
}

// The input goes in slices without flushing, which leaves the stream as
// one call over all of it would write it.
std::string deflate_all(std::string_view data, size_t reserve_tail) {
  z_stream zs{};
  if (deflateInit(&zs, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::bad_alloc();
  Handle<deflateEnd> guard(&zs);
  std::string out(deflateBound(&zs, data.size()) + reserve_tail, '\0');
  size_t produced = 0;
  for_each_slice(data.size(), [&](size_t at, size_t n) {
    const bool last = at + n == data.size();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
    zs.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      // The bound leaves room for the whole stream: this ends with the input.
      const uInt out_now = static_cast<uInt>(std::min<size_t>(out.size() - produced, 1u << 30));
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      zs.avail_out = out_now;
      rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
      produced += out_now - zs.avail_out;
      if (rc == Z_STREAM_ERROR) zlib_failed(rc, "compressing data", zs);
    } while (last ? rc != Z_STREAM_END : zs.avail_in != 0);
  });
  out.resize(produced);
  return out;
}

// Inflation writes into pieces: the first four times the input's size, as
// most order data fits, the next ones doubling up to the largest size. No
// piece is copied to grow, and a piece of the largest size, released when
// the data moves to its final place, goes back to the system at once.
constexpr size_t kFirstPiece = size_t(64) << 10;
constexpr size_t kLargestPiece = size_t(64) << 20;

}  // namespace

std::span<char> Inflated::room(size_t first, std::uint64_t limit) {
  if (pieces_.empty() || pieces_.back().bytes.size == pieces_.back().capacity) {
    size_t next = pieces_.empty() ? first : std::min(pieces_.back().capacity * 2, kLargestPiece);
    // One byte beyond the limit is room enough to see that it is passed.
    std::uint64_t left = size_ > limit ? 0 : limit - size_;
    if (left < UINT64_MAX) ++left;
    size_t capacity = static_cast<size_t>(std::min<std::uint64_t>(next, left));
    // Not written here: a piece the data does not fill stays out of memory.
    pieces_.push_back({{std::make_unique_for_overwrite<char[]>(capacity), 0}, capacity});
  }
  Piece& last = pieces_.back();
  return {last.bytes.data.get() + last.bytes.size, last.capacity - last.bytes.size};
}

void Inflated::wrote(size_t n) {
  pieces_.back().bytes.size += n;
  size_ += n;
}

Inflated Inflated::inflate(std::string_view data, std::uint64_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::bad_alloc();
  Handle<inflateEnd> guard(&zs);
  Inflated out;
  const size_t first = std::clamp(data.size() * 4, kFirstPiece, kLargestPiece);
  size_t consumed = 0;
  // A slice bounds the output too: a small input may inflate a thousandfold.
  sliced([&] {
    std::span<char> room = out.room(first, limit);
    uInt in_now = static_cast<uInt>(std::min(data.size() - consumed, kSliceSize));
    uInt out_now = static_cast<uInt>(std::min(room.size(), kSliceSize));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + consumed));
    zs.avail_in = in_now;
    zs.next_out = reinterpret_cast<Bytef*>(room.data());
    zs.avail_out = out_now;
    int rc = ::inflate(&zs, Z_NO_FLUSH);
    consumed += in_now - zs.avail_in;
    out.wrote(out_now - zs.avail_out);
    if (out.size_ > limit)
      throw ValueError("order data too large: it unpacks to more than " + std::to_string(limit) + " bytes");
    if (rc == Z_STREAM_END) return true;
    if (rc == Z_NEED_DICT) zlib_failed(rc, "decompressing data", zs);
    if (rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) zlib_failed(rc, "decompressing data", zs);
    if (rc == Z_BUF_ERROR && consumed == data.size() && zs.avail_out != 0)
      throw ZlibError("Error -5 while decompressing data: incomplete or truncated stream");
    return false;
  });
  return out;
}

std::string aes_encrypt(std::string_view data, std::string_view key, std::string_view iv) {
  aes_cbc(key, iv);  // sizes first: nothing is produced for a bad key or IV
  std::string buf;
  buf.reserve(data.size() + 16);
  buf.assign(data);
  size_t len = pad(buf, data.size());
  aes_cbc_inplace(reinterpret_cast<unsigned char*>(buf.data()), len, key, iv, true);
  return buf;
}

std::string aes_decrypt(std::string_view data, std::string_view key, std::string_view iv) {
  aes_cbc(key, iv);
  if (data.size() % 16 != 0) throw ValueError("The length of the provided data is not a multiple of the block length.");
  std::string buf(data);
  aes_cbc_inplace(reinterpret_cast<unsigned char*>(buf.data()), buf.size(), key, iv, false);
  return unpad(std::move(buf));
}

std::string pack(std::string_view data, std::string_view aes_key) {
  if (!aes_key.empty()) aes_cbc(aes_key, {});
  std::string z = deflate_all(data, 16);
  if (!aes_key.empty()) {
    size_t len = pad(z, z.size());
    aes_cbc_inplace(reinterpret_cast<unsigned char*>(z.data()), len, aes_key, {}, true);
  }
  return b64encode(z);
}

Inflated::Inflated(Inflated&& other) noexcept
    : pieces_(std::exchange(other.pieces_, {})), size_(std::exchange(other.size_, 0)) {}

Inflated& Inflated::operator=(Inflated&& other) noexcept {
  pieces_ = std::exchange(other.pieces_, {});
  size_ = std::exchange(other.size_, 0);
  return *this;
}

std::string Inflated::prefix(size_t n) const {
  std::string out;
  for (const Piece& piece : pieces_) {
    if (out.size() >= n) break;
    out.append(piece.bytes.view().substr(0, n - out.size()));
  }
  return out;
}

void Inflated::move_to(char* out) {
  for (Piece& piece : pieces_) {
    const char* from = piece.bytes.data.get();
    for_each_slice(piece.bytes.size, [&](size_t at, size_t n) { std::memcpy(out + at, from + at, n); });
    out += piece.bytes.size;
    piece.bytes.data.reset();
  }
  pieces_.clear();
  size_ = 0;
}

void Inflated::append_to(std::string& out) {
  out.reserve(out.size() + size_);
  for (Piece& piece : pieces_) {
    append_sliced(out, piece.bytes.view());
    piece.bytes.data.reset();
  }
  pieces_.clear();
  size_ = 0;
}

Block Inflated::take() {
  Block out;
  if (pieces_.size() == 1) {
    out = std::move(pieces_.front().bytes);
  } else {
    // Not touched until written: the pieces leave as it fills.
    out = {std::make_unique_for_overwrite<char[]>(size_), size_};
    move_to(out.data.get());
  }
  pieces_.clear();
  size_ = 0;
  return out;
}

Inflated unpack_pieces(std::string_view data, std::string_view aes_key, std::uint64_t limit) {
  std::string raw = b64decode(data);
  if (!aes_key.empty()) {
    aes_cbc(aes_key, {});
    if (raw.size() % 16 != 0)
      throw ValueError("The length of the provided data is not a multiple of the block length.");
    aes_cbc_inplace(reinterpret_cast<unsigned char*>(raw.data()), raw.size(), aes_key, {}, false);
    raw = unpad(std::move(raw));
  }
  return Inflated::inflate(raw, limit);
}

std::string unpack(std::string_view data, std::string_view aes_key) {
  std::string out;
  unpack_pieces(data, aes_key).append_to(out);
  return out;
}

std::string nonce(size_t size) {
  std::string bytes(size, '\0');
  if (size > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(size)) != 1)
    throw RuntimeError("random source failed");
  return ascii_upper(hexlify(bytes));
}

Date local_today() {
  time_t now = time(nullptr);
  const std::tm local = libc::local_time(now);
  return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

}  // namespace kestrum::ebics
