// Conversions between text, bytes and integers shared by every subsystem:
// the bytes-to-text fallback, big-endian integers, hex, Base64, base 36, the
// MOD 97-10 remainder of identifiers and the block layout of printed keys.
// Text is UTF-8 in std::string; bytes are std::string holding raw bytes.
#pragma once
#include <openssl/bn.h>
#include <openssl/crypto.h>

#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/handle.hpp"

namespace kestrum {

// An owned arbitrary-size integer (RSA moduli pass through here).
using BigNum = Handle<BN_free>;

// Memory OpenSSL allocates for the caller (the text of a number, a string
// converted to UTF-8); OPENSSL_free is a macro.
inline void openssl_free(void* p) { OPENSSL_free(p); }
template <class T = char>
using OpenSSLMemory = Handle<openssl_free, T>;

// The characters mod97_check_digit keeps: digits, then upper-case letters.
inline constexpr std::string_view ASCII_CHARS = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Byte string to text: UTF-8 when valid, else every byte as its Latin-1
// character. Returns UTF-8 text; never fails.
KESTRUM_API std::string bytes2string(std::string_view bytes);
// Every byte as its Latin-1 character, in UTF-8.
KESTRUM_API std::string latin1_to_utf8(std::string_view bytes);

// Unsigned big-endian value of the bytes; empty bytes give 0.
KESTRUM_API BigNum bytes_to_long(std::string_view s);
// Minimal big-endian bytes of n (no leading zero byte, no sign);
// n of 0 or less gives empty bytes.
KESTRUM_API std::string long_to_bytes(const BIGNUM* n);
KESTRUM_API std::string long_to_bytes(long long n);

// Two lower-case hex digits per byte.
KESTRUM_API std::string hexlify(std::string_view data);
// Hex digits of either case, in pairs, nothing else; BinasciiError otherwise.
KESTRUM_API std::string unhexlify(std::string_view data);

// Standard Base64 with "=" padding, no line breaks.
KESTRUM_API std::string b64encode(std::string_view data);
// Lenient Base64: characters outside the alphabet are skipped, padding ends
// the data as the usual non-validating decoder does; a truncated group is a
// BinasciiError.
KESTRUM_API std::string b64decode(std::string_view data);

// Base 36 with upper-case digits; 0 gives "0". A negative number gives its
// magnitude with a leading "-".
KESTRUM_API std::string b36encode(const BIGNUM* number);
// Base 36 in the usual integer syntax: blanks around, optional sign, digits
// of either case, single underscores between digits; ValueError otherwise.
KESTRUM_API BigNum b36decode(std::string_view number);

// ISO 7064 MOD 97-10 remainder ("00".."96") of the letters and digits of the
// text after full Unicode upper-casing; ValueError when none is left.
KESTRUM_API std::string mod97_check_digit(std::string_view value);

// Upper-cases the text, fills it on the left with `fill` to whole blocks,
// joins blocks of `blocksize` characters with `separator` and, when width is
// positive, fills the result into lines of at most `width` characters the
// way Python's textwrap.fill does. blocksize 0 is a ZeroDivisionError, a
// negative width a ValueError.
KESTRUM_API std::string block_format(std::string_view text, long long blocksize, std::string_view separator = " ",
                                     long long width = 0, std::string_view fill = "");

namespace detail {
// Python's int(text, base) (pytext::int_text) as a big integer; the
// ValueError of pytext::invalid_int otherwise.
KESTRUM_API BigNum parse_int(std::string_view text, int base);
}  // namespace detail

}  // namespace kestrum
