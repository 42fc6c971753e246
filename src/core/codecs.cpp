/*
 * Converts between bytes, text and big numbers in hexadecimal, Base64, base 36 and Latin-1,
 * computes a mod-97 check digit and lays text out in blocks wrapped like textwrap.fill. Base64
 * decoding first tries a strict pass through OpenSSL's block decoder and falls back to a
 * character-by-character decoder that skips stray characters. Big numbers are OpenSSL BIGNUMs held
 * in BigNum, and text layout works on ICU strings counted in code points. Malformed input raises
 * BinasciiError, ValueError or ZeroDivisionError with the messages shown.
 */
#include "core/codecs.hpp"

#include <openssl/evp.h>
#include <unicode/locid.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "core/ascii.hpp"
#include "core/mod97.hpp"
#include "core/pytext.hpp"
#include "core/slices.hpp"
#include "core/utf8.hpp"

namespace kestrum {

namespace {

bool valid_utf8(std::string_view s) {
  // A zero sequence length from utf8_sequence_length marks the text as invalid; otherwise the
  // index jumps over the whole sequence.
  for (size_t i = 0, len; i < s.size(); i += len)
    if ((len = utf8_sequence_length(s, i)) == 0) return false;
  return true;
}

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

BigNum new_bignum() {
  BigNum n(BN_new());
  if (!n) throw std::bad_alloc();
  return n;
}

std::string to_utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

icu::UnicodeString from_utf8(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

namespace detail {

// Relies on pytext::parse_int returning an optional '-' followed by digits and lower-case letters,
// since a letter is valued from 'a' as 10. Each digit multiplies the total by the base and adds
// the digit, so "1z" in base 36 gives 1 * 36 + 35 = 71. The sign is applied at the end.
BigNum parse_int(std::string_view text, int base) {
  std::string digits = pytext::parse_int(text, base);
  const bool negative = digits[0] == '-';
  BigNum n = new_bignum();
  for (size_t i = negative ? 1 : 0; i < digits.size(); ++i) {
    const char c = digits[i];
    BN_mul_word(n.get(), static_cast<BN_ULONG>(base));
    BN_add_word(n.get(), static_cast<BN_ULONG>(c <= '9' ? c - '0' : c - 'a' + 10));
  }
  BN_set_negative(n.get(), negative);
  return n;
}

}  // namespace detail

std::string bytes2string(std::string_view bytes) {
  // Valid UTF-8 passes through unchanged; anything else is read as Latin-1, so a lone byte 0xE9
  // becomes the two bytes C3 A9.
  if (valid_utf8(bytes)) return std::string(bytes);
  return latin1_to_utf8(bytes);
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // Bytes below 0x80 are the same in UTF-8. A higher byte splits into a lead byte holding its
    // top two bits and a continuation byte holding the low six: 0xE9 gives 0xC3 and 0xA9. That is
    // why the reserve allows two bytes for each input byte.
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

BigNum bytes_to_long(std::string_view s) {
  // The bytes are read as an unsigned big-endian number.
  BigNum n(BN_bin2bn(reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()), nullptr));
  if (!n) throw std::bad_alloc();
  return n;
}

std::string long_to_bytes(const BIGNUM* n) {
  // Zero and negative numbers give an empty string; otherwise the result has the fewest big-endian
  // bytes, so 258 gives 01 02.
  if (BN_is_zero(n) || BN_is_negative(n)) return {};
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string long_to_bytes(long long n) {
  std::string out;
  // The low byte is inserted at the front and the value shifted right by 8, so 258 gives 02 and
  // then 01 01 02 reversed into "\x01\x02"; zero and negative values give an empty string.
  for (unsigned long long v = n > 0 ? static_cast<unsigned long long>(n) : 0; v; v >>= 8)
    out.insert(out.begin(), static_cast<char>(v & 0xFF));
  return out;
}

std::string hexlify(std::string_view data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // The high nibble comes first, in lower case: 0xAB gives "ab".
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string unhexlify(std::string_view data) {
  // The length is checked before any digit, so "abc" fails on its length even though its digits
  // are valid. Either case of hex digit is accepted.
  if (data.size() % 2) throw BinasciiError("Odd-length string");
  std::string out;
  out.reserve(data.size() / 2);
  for (size_t i = 0; i < data.size(); i += 2) {
    int hi = hex_value(data[i]), lo = hex_value(data[i + 1]);
    if (hi < 0 || lo < 0) throw BinasciiError("Non-hexadecimal digit found");
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string b64encode(std::string_view data) {
  // The output is sized to 4 characters for every started group of 3 bytes, so 5 bytes take 8.
  // Because each slice is a whole number of groups, its text starts at at / 3 * 4 and only the
  // last slice can end in padding.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  // Slices of whole groups of 3 bytes join into the text of one call.
  for_each_slice(
      data.size(),
      [&](size_t at, size_t n) {
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at / 3 * 4),
                        reinterpret_cast<const unsigned char*>(data.data() + at), static_cast<int>(n));
      },
      kSliceSize / 3 * 3);
  return out;
}

namespace {

// The value of each character of the Base64 alphabet; -1 for the others,
// the pad character among them.
constexpr auto kBase64Value = [] {
  std::array<signed char, 256> t{};
  t.fill(-1);
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = static_cast<signed char>(c - 'A');
  for (int c = 'a'; c <= 'z'; ++c) t[c] = static_cast<signed char>(c - 'a' + 26);
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<signed char>(c - '0' + 52);
  t['+'] = 62;
  t['/'] = 63;
  return t;
}();

// The Base64 alphabet without the pad character.
constexpr auto kBase64Alphabet = [] {
  std::array<bool, 256> t{};
  // The table is derived from kBase64Value, so the two tables cannot disagree.
  for (size_t c = 0; c < t.size(); ++c) t[c] = kBase64Value[c] >= 0;
  return t;
}();

// Base64 that is whole groups of alphabet characters with at most two pads
// at the end, as writers produce it: the block decoder reads it slice by
// slice (whole groups each). Nothing when the text is anything else.
std::optional<std::string> b64decode_plain(std::string_view data) {
  const size_t len = data.size();
  // A length that is not a multiple of 4 cannot be plain, so the lenient decoder handles it. Up to
  // two trailing '=' are counted as pads.
  if (len % 4 != 0) return std::nullopt;
  size_t pads = 0;
  while (pads < 2 && pads < len && data[len - 1 - pads] == '=') ++pads;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::string out(len / 4 * 3, '\0');
  // Slices must cover whole groups of 4, so that each one decodes on its own into out at at / 4 *
  // 3.
  static_assert(kSliceSize % 4 == 0);
  size_t at = 0;
  bool plain = true;
  sliced([&] {
    const size_t n = std::min(kSliceSize, len - at);
    unsigned char all = 1;
    // The alphabet check stops before the pads, so a '=' anywhere else fails it and sends the text
    // to the lenient decoder. The bitwise and avoids a branch per character.
    for (size_t i = at, end = std::min(at + n, len - pads); i < end; ++i) all &= kBase64Alphabet[p[i]];
    plain = all && EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at / 4 * 3), p + at,
                                   static_cast<int>(n)) >= 0;
    at += n;
    // Stops after the first slice that is not plain, or once the whole text has been decoded.
    return !plain || at == len;
  });
  if (!plain) return std::nullopt;
  // EVP_DecodeBlock writes 3 bytes for every group, pads included, so one byte is dropped per pad:
  // "TWE=" yields 3 bytes cut to 2.
  out.resize(out.size() - pads);
  return out;
}

// The lenient decoder's state between two slices of the text.
struct Lenient {
  // quad_pos is the place of the next data character within its group of 4. pads counts
  // consecutive '=' since the last data character. left holds the bits not yet written to a byte.
  int quad_pos = 0, pads = 0;
  unsigned left = 0;
};

// Decodes a slice of the text onto out; true when a pad ended the data. The
// state is copied in and out: as locals it stays in registers across the
// appends.
bool decode_lenient(std::string_view part, Lenient& state, std::string& out) {
  int quad_pos = state.quad_pos, pads = state.pads;
  unsigned left = state.left;
  bool ended = false;
  for (unsigned char c : part) {
    if (c == '=') {
      // A pad after two data characters ends the data only as part of "==";
      // after three it ends it at once; anywhere else it is skipped.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) {
        ended = true;
        break;
      }
      continue;
    }
    int v = kBase64Value[c];
    // Characters outside the alphabet, such as line breaks, are skipped without error.
    if (v < 0) continue;
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = v;
        quad_pos = 1;
        break;
      case 1:
        // Each data character after the first in a group completes one byte from the leftover bits
        // and the new value. "TWE=" traces as T=19, W=22, E=4: the first byte is 19<<2 | 22>>4 =
        // 77 ('M'), leaving 6; the second is 6<<4 | 4>>2 = 97 ('a'); then the pad at quad_pos 3
        // ends the data with "Ma".
        out += static_cast<char>(left << 2 | v >> 4);
        left = v & 0x0F;
        quad_pos = 2;
        break;
      case 2:
        out += static_cast<char>(left << 4 | v >> 2);
        left = v & 0x03;
        quad_pos = 3;
        break;
      case 3:
        out += static_cast<char>(left << 6 | v);
        left = 0;
        quad_pos = 0;
        break;
    }
  }
  state = {quad_pos, pads, left};
  return ended;
}

}  // namespace

std::string b64decode(std::string_view data) {
  if (std::optional<std::string> plain = b64decode_plain(data)) return std::move(*plain);
  std::string out;
  out.reserve(data.size() / 4 * 3);
  Lenient state;
  bool ended = false;
  for_each_slice(data.size(), [&](size_t at, size_t n) {
    // Once a pad has ended the data, the remaining slices are ignored.
    if (!ended) ended = decode_lenient(data.substr(at, n), state, out);
  });
  if (ended) return out;
  // A single data character left over cannot form a byte. The message counts the data characters
  // from the bytes decoded: "QUJDx" leaves x after 3 bytes and reports 3 / 3 * 4 + 1 = 5.
  if (state.quad_pos == 1)
    throw BinasciiError("Invalid base64-encoded string: number of data characters (" +
                        std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
  // Two or three data characters left without their pads count as wrong padding, not as a short
  // final group.
  if (state.quad_pos != 0) throw BinasciiError("Incorrect padding");
  return out;
}

std::string b36encode(const BIGNUM* number) {
  static const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The number is copied so that the caller's value keeps its sign. Digits come from the
  // remainders of repeated division by 36, inserted at the front: 71 gives remainder 35 ('Z'),
  // then 1, so "1Z".
  BigNum n(BN_dup(number));
  if (!n) throw std::bad_alloc();
  bool negative = BN_is_negative(n.get());
  BN_set_negative(n.get(), 0);
  std::string out;
  while (!BN_is_zero(n.get())) out.insert(out.begin(), digits[BN_div_word(n.get(), 36)]);
  if (out.empty()) return "0";
  return negative ? "-" + out : out;
}

// Accepts whatever pytext::parse_int accepts for base 36, sign included.
BigNum b36decode(std::string_view number) { return detail::parse_int(number, 36); }

std::string mod97_check_digit(std::string_view value) {
  // A non-ASCII character may upper-case to ASCII letters (ß -> SS); other
  // bytes beyond ASCII are dropped like any non-alphanumeric character.
  Mod97 m;
  if (is_ascii(value))
    m.feed(value);
  else
    m.feed(pytext::upper(value));
  // A negative remainder is reported with the message Python gives for int('').
  if (m.remainder() < 0) throw ValueError("invalid literal for int() with base 10: ''");
  std::string out = std::to_string(m.remainder());
  // Single-digit results are padded to two digits: a remainder of 7 gives "07".
  return out.size() < 2 ? "0" + out : out;
}

namespace {

// textwrap.fill() with its default settings: tabs expanded to 8 columns,
// whitespace made blanks, words split at blanks and after inner hyphens,
// lines filled greedily, long words broken, blanks at line edges dropped.
bool is_textwrap_space(UChar32 c) { return c < 0x80 && pytext::is_bytes_space(static_cast<unsigned char>(c)); }

// Tabs expand to the next multiple of 8 columns, counted in code points since the last line break:
// at column 2 in "ab\tc", the tab becomes 6 blanks. Only ASCII white space becomes a blank.
icu::UnicodeString munge_whitespace(const icu::UnicodeString& text) {
  icu::UnicodeString out;
  int32_t column = 0;
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    UChar32 c = text.char32At(i);
    if (c == '\t') {
      int32_t spaces = 8 - column % 8;
      for (int32_t k = 0; k < spaces; ++k) out.append(static_cast<UChar>(' '));
      column += spaces;
      continue;
    }
    column = (c == '\n' || c == '\r') ? 0 : column + 1;
    out.append(is_textwrap_space(c) ? UChar32(' ') : c);
  }
  return out;
}

// Matches are runs of white space, runs of two or more hyphens between words, and words ending
// after a hyphen between letters, before white space or the end, or before such a run. Matches and
// the gaps between them both become chunks, in order, so joining the chunks gives back the text.
// "well-known word" splits into "well-", "known", " " and "word".
std::vector<icu::UnicodeString> split_chunks(const icu::UnicodeString& text) {
  static const char16_t* pattern =
      u"([\\t\\n\\x0b\\x0c\\r ]+"
      u"|(?<=[\\w!\"'&.,?])-{2,}(?=\\w)"
      u"|[^\\t\\n\\x0b\\x0c\\r ]+?(?:"
      u"-(?:(?<=[^\\d\\W]{2}-)|(?<=[^\\d\\W]-[^\\d\\W]-))(?=[^\\d\\W]-?[^\\d\\W])"
      u"|(?=[\\t\\n\\x0b\\x0c\\r ]|\\z)"
      u"|(?<=[\\w!\"'&.,?])(?=-{2,}\\w)))";
  UErrorCode status = U_ZERO_ERROR;
  icu::RegexMatcher matcher(icu::UnicodeString(pattern), text, 0, status);
  if (U_FAILURE(status)) throw RuntimeError("text wrapping pattern failed");
  std::vector<icu::UnicodeString> chunks;
  int32_t last = 0;
  while (matcher.find(status) && U_SUCCESS(status)) {
    int32_t start = matcher.start(status), stop = matcher.end(status);
    if (start > last) chunks.emplace_back(text, last, start - last);
    if (stop > start) chunks.emplace_back(text, start, stop - start);
    last = stop;
  }
  if (last < text.length()) chunks.emplace_back(text, last);
  return chunks;
}

// chunk.strip() == "": nothing but white space.
bool blank(const icu::UnicodeString& chunk) {
  for (int32_t i = 0; i < chunk.length(); i = chunk.moveIndex32(i, 1))
    if (!pytext::is_space(static_cast<char32_t>(chunk.char32At(i)))) return false;
  return true;
}

int32_t chars(const icu::UnicodeString& s) { return s.countChar32(); }

icu::UnicodeString head(const icu::UnicodeString& s, int32_t n) {
  return icu::UnicodeString(s, 0, s.moveIndex32(0, n));
}
icu::UnicodeString tail(const icu::UnicodeString& s, int32_t n) { return icu::UnicodeString(s, s.moveIndex32(0, n)); }

std::string textwrap_fill(const icu::UnicodeString& text, long long width) {
  if (width <= 0) throw ValueError("invalid width " + std::to_string(width) + " (must be > 0)");
  std::vector<icu::UnicodeString> chunks = split_chunks(munge_whitespace(text));
  std::vector<icu::UnicodeString> pending(chunks.rbegin(), chunks.rend());  // back() is next
  std::vector<icu::UnicodeString> lines;
  while (!pending.empty()) {
    std::vector<icu::UnicodeString> line;
    long long len = 0;
    // A blank chunk at the start of a line is dropped on every line but the first.
    if (!lines.empty() && blank(pending.back())) pending.pop_back();
    while (!pending.empty() && len + chars(pending.back()) <= width) {
      len += chars(pending.back());
      line.push_back(pending.back());
      pending.pop_back();
    }
    if (!pending.empty() && chars(pending.back()) > width) {
      // Break the long word, after its last hyphen that fits when there is one.
      int32_t space_left = static_cast<int32_t>(width - len);  // 0 when the line is full
      icu::UnicodeString& chunk = pending.back();
      int32_t end = space_left;
      if (chars(chunk) > space_left) {
        icu::UnicodeString before = head(chunk, space_left);
        // The hyphen's index counts UTF-16 units, so it is converted to code points before cutting
        // the chunk.
        int32_t hyphen = before.lastIndexOf(static_cast<UChar>('-'));
        if (hyphen > 0) {
          int32_t hyphen_chars = before.countChar32(0, hyphen);
          icu::UnicodeString prefix = head(chunk, hyphen_chars);
          bool only_hyphens = true;
          for (int32_t i = 0; i < prefix.length(); ++i) only_hyphens = only_hyphens && prefix[i] == '-';
          // The word is broken after the hyphen only when something other than hyphens comes
          // before it. With width 4, a chunk "x-yyyyyy" on an empty line puts "x-" on the line and
          // leaves "yyyyyy" pending. When the line is already full, an empty piece is added and
          // the whole word waits for the next line.
          if (!only_hyphens) end = hyphen_chars + 1;
        }
      }
      line.push_back(head(chunk, end));
      chunk = tail(chunk, end);
      len = 0;
      for (auto& piece : line) len += chars(piece);
    }
    // A blank chunk at the end of a line is dropped, and a line left with nothing is not emitted.
    if (!line.empty() && blank(line.back())) line.pop_back();
    if (!line.empty()) {
      icu::UnicodeString joined;
      for (auto& piece : line) joined.append(piece);
      lines.push_back(joined);
    }
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += to_utf8(lines[i]);
  }
  return out;
}

}  // namespace

std::string block_format(std::string_view text, long long blocksize, std::string_view separator, long long width,
                         std::string_view fill) {
  // A block size of 0 raises ZeroDivisionError, with Python's message for modulo by zero.
  if (blocksize == 0) throw ZeroDivisionError("integer modulo by zero");
  icu::UnicodeString u = from_utf8(pytext::upper(text));
  long long length = chars(u);
  icu::UnicodeString blocks;
  if (blocksize > 0) {
    long long dev = length % blocksize;
    // The fill is prepended blocksize - dev times, so the first block is padded. For "abcde" with
    // block size 4 and fill "0", dev is 1 and the text becomes "000ABCDE", giving "000A" and
    // "BCDE". A fill of several characters is repeated whole, so the length is counted again.
    if (!fill.empty() && dev) {
      icu::UnicodeString f =
          icu::UnicodeString::fromUTF8(icu::StringPiece(fill.data(), static_cast<int32_t>(fill.size())));
      icu::UnicodeString prefix;
      for (long long k = 0; k < blocksize - dev; ++k) prefix.append(f);
      u = prefix + u;
      length = chars(u);
    }
    icu::UnicodeString sep =
        icu::UnicodeString::fromUTF8(icu::StringPiece(separator.data(), static_cast<int32_t>(separator.size())));
    int32_t pos = 0;
    for (long long start = 0; start < length; start += blocksize) {
      if (start) blocks.append(sep);
      // Blocks are cut in code points; moveIndex32 turns that count into a UTF-16 index.
      int32_t next = u.moveIndex32(pos, static_cast<int32_t>(std::min(blocksize, length - start)));
      blocks.append(u, pos, next - pos);
      pos = next;
    }
  }
  // A negative block size yields no blocks at all, as slicing by a negative
  // step over the text does.
  if (width == 0) return to_utf8(blocks);
  // A width of 0 skips wrapping. A negative width reaches textwrap_fill, which raises ValueError.
  return textwrap_fill(blocks, width);
}

}  // namespace kestrum
