// UTF-8 encoding of single code points and the strict check of a
// sequence, shared by the text converters.
#pragma once
#include <string>
#include <string_view>

namespace kestrum {

// Appends the UTF-8 form of code point c (surrogates and values beyond
// U+10FFFF must have been replaced by the caller).
inline void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// What Python's strict UTF-8 decoder finds at a position.
enum class Utf8Fault { kNone, kInvalidStart, kInvalidContinuation, kUnexpectedEnd };

struct Utf8Sequence {
  size_t length;  // valid: its bytes; faulty: the bytes the decoder's error spans
  Utf8Fault fault;
};

// The sequence at s[i] (i < s.size()), checked strictly: no overlong forms,
// no surrogates, nothing above U+10FFFF, the same set of byte strings
// Python's UTF-8 decoder accepts, and on a fault the same reason and span.
// Every check of UTF-8 in the library is this one.
constexpr Utf8Sequence utf8_sequence(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {1, Utf8Fault::kNone};
  size_t len;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF)
    len = 2;
  else if (c == 0xE0)
    len = 3, lo = 0xA0;  // no overlong forms
  else if (c == 0xED)
    len = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xE1 && c <= 0xEF)
    len = 3;
  else if (c == 0xF0)
    len = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3)
    len = 4;
  else if (c == 0xF4)
    len = 4, hi = 0x8F;  // nothing beyond U+10FFFF
  else
    return {1, Utf8Fault::kInvalidStart};
  for (size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {s.size() - i, Utf8Fault::kUnexpectedEnd};
    const auto ck = static_cast<unsigned char>(s[i + k]);
    if (ck < (k == 1 ? lo : 0x80) || ck > (k == 1 ? hi : 0xBF)) return {k, Utf8Fault::kInvalidContinuation};
  }
  return {len, Utf8Fault::kNone};
}

// Length of the valid UTF-8 sequence at s[i], 0 where there is none.
constexpr size_t utf8_sequence_length(std::string_view s, size_t i) {
  const Utf8Sequence q = utf8_sequence(s, i);
  return q.fault == Utf8Fault::kNone ? q.length : 0;
}

}  // namespace kestrum
