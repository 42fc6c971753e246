// Order-data coding of EBICS: AES-CBC with the EBICS padding, pack/unpack
// (zlib, AES under the transaction key, Base64), nonces, the date-range
// order parameters.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/calendar.hpp"
#include "core/datetime.hpp"
#include "core/errors.hpp"

namespace kestrum::ebics {

// AES-CBC (128, 192 or 256 bits by the key's length) with the EBICS padding
// (ANSI X9.23: n-1 zero bytes and the byte n, always added). An empty iv is
// 16 zero bytes. ValueError for a key or IV of a length AES does not take.
KESTRUM_API std::string aes_encrypt(std::string_view data, std::string_view key, std::string_view iv = {});
// Decrypts and drops as many bytes as the last one says (no other check; a
// count beyond the length gives empty bytes). ValueError for data that is not
// whole blocks; TypeError for empty data.
KESTRUM_API std::string aes_decrypt(std::string_view data, std::string_view key, std::string_view iv = {});

// zlib (default level), then AES with the zero IV when aes_key is not empty,
// then Base64 text.
KESTRUM_API std::string pack(std::string_view data, std::string_view aes_key = {});
// Order data unpacks to at most this many bytes, as zip archives do.
inline constexpr std::uint64_t kOrderDataLimit = std::uint64_t(1) << 30;

// Bytes in one block of memory, as Inflated::take leaves them.
struct Block {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  std::string_view view() const { return {data.get(), size}; }
  operator std::string_view() const { return view(); }
};

// Plain order data or a zip member as read, in pieces that grow with the
// data that arrives (not with a size the input claims) and are written only
// as it arrives: the free end of a piece is never touched, so it takes no
// memory. Moved to its final place with move_to or take, each piece
// released as soon as it is copied, so the data is never held twice.
class KESTRUM_API Inflated {
 public:
  // Inflates a zlib stream: ZlibError when it does not decompress, ValueError
  // when it would be larger than `limit`.
  static Inflated inflate(std::string_view zlib_stream, std::uint64_t limit);

  // For a reader other than zlib: room() is where the next bytes go, the
  // free end of the last piece or a new one (`first` bytes, then twice the
  // last up to 64 MiB), never more than one byte beyond `limit` in all, so
  // that the reader sees the limit passed without holding more; wrote(n)
  // counts the n bytes it put there. The reader stops once size() passes
  // the limit.
  std::span<char> room(size_t first, std::uint64_t limit);
  void wrote(size_t n);

  Inflated() = default;
  Inflated(Inflated&& other) noexcept;
  Inflated& operator=(Inflated&& other) noexcept;
  Inflated(const Inflated&) = delete;
  Inflated& operator=(const Inflated&) = delete;

  size_t size() const { return size_; }
  // The first n bytes (all of them when there are fewer), as a copy.
  std::string prefix(size_t n) const;
  // Copies the data to out (size() bytes), a slice at a time with a
  // checkpoint between; leaves this empty.
  void move_to(char* out);
  // The same, appended to `out`.
  void append_to(std::string& out);
  // The data in one block: a single piece as it is (no copy), several
  // copied into a new block. Leaves this empty.
  Block take();

 private:
  // Each piece is filled from its start: `bytes.size` of its `capacity`
  // bytes hold data.
  struct Piece {
    Block bytes;
    size_t capacity;
  };
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

// The reverse of pack; Base64 characters outside the alphabet (line breaks)
// are skipped. ZlibError when the result does not decompress (the only sign
// of a wrong key); ValueError when it would be larger than `limit` (nothing
// is returned).
KESTRUM_API Inflated unpack_pieces(std::string_view data, std::string_view aes_key = {},
                                   std::uint64_t limit = kOrderDataLimit);
KESTRUM_API std::string unpack(std::string_view data, std::string_view aes_key = {});

// size random bytes as upper-case hex.
KESTRUM_API std::string nonce(size_t size = 16);

// Today by the local clock.
KESTRUM_API Date local_today();

}  // namespace kestrum::ebics
