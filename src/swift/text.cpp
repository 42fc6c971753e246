#include "swift/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdio>

#include "core/utf8.hpp"

namespace kestrum::swift {

bool is_space(char32_t c) {
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c > 0x10FFFF) return false;
  int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

int decimal_value(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') ? static_cast<int>(c - '0') : -1;
  if (c > 0x10FFFF) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));
}

bool all_digits(TextView s) {
  if (s.empty()) return false;
  for (char32_t c : s)
    if (!is_digit(c)) return false;
  return true;
}

TextView rstrip(TextView s) {
  size_t n = s.size();
  while (n > 0 && is_space(s[n - 1])) --n;
  return s.substr(0, n);
}

TextView slice(TextView s, size_t from, size_t to) {
  if (from >= s.size()) return {};
  return s.substr(from, to == TextView::npos ? TextView::npos : (to > from ? to - from : 0));
}

bool is_line_break(char32_t c) {
  switch (c) {
    case '\n':
    case '\r':
    case 0x0B:
    case 0x0C:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029: return true;
    default: return false;
  }
}

size_t decode_line(std::string_view bytes, char32_t* out) {
  const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t ascii = 0;
  while (ascii < bytes.size() && s[ascii] < 0x80) out[ascii] = s[ascii], ++ascii;
  if (ascii == bytes.size()) return ascii;
  size_t n = ascii;
  int32_t length = static_cast<int32_t>(bytes.size());
  for (int32_t i = static_cast<int32_t>(ascii); i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {  // not UTF-8: the whole line is Latin-1
      std::copy(s, s + bytes.size(), out);
      return bytes.size();
    }
    out[n++] = static_cast<char32_t>(c);
  }
  return n;
}

char32_t* TextPool::reserve(size_t n) {
  if (static_cast<size_t>(end_ - top_) < n) {
    constexpr size_t BLOCK = 64 * 1024;  // characters
    size_t size = std::max(n, BLOCK);
    blocks_.push_back(std::make_unique_for_overwrite<char32_t[]>(size));
    top_ = blocks_.back().get();
    end_ = top_ + size;
  }
  return top_;
}

TextView TextPool::commit(size_t n) {
  TextView kept(top_, n);
  top_ += n;
  return kept;
}

TextView TextPool::keep(TextView s) {
  if (s.empty()) return {};
  std::copy(s.begin(), s.end(), reserve(s.size()));
  return commit(s.size());
}

TextView TextPool::join(TextView a, TextView b) {
  if (b.empty()) return a;
  if (a.empty()) return b;
  if (a.data() + a.size() == b.data()) return TextView(a.data(), a.size() + b.size());
  if (a.data() + a.size() == top_ && static_cast<size_t>(end_ - top_) >= b.size()) {
    std::copy(b.begin(), b.end(), top_);
    top_ += b.size();
    return TextView(a.data(), a.size() + b.size());
  }
  char32_t* out = reserve(a.size() + b.size());
  std::copy(b.begin(), b.end(), std::copy(a.begin(), a.end(), out));
  return commit(a.size() + b.size());
}

Text from_ascii(std::string_view s) { return Text(s.begin(), s.end()); }

std::string to_utf8(TextView s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = 0xFFFD;
    append_utf8(out, c);
  }
  return out;
}

std::string quoted(TextView s) {
  char32_t quote = (s.find(U'\'') != TextView::npos && s.find(U'"') == TextView::npos) ? U'"' : U'\'';
  Text body;
  body += quote;
  for (char32_t c : s) {
    if (c == quote || c == '\\') {
      body += U'\\';
      body += c;
    } else if (c == '\n') {
      body += U"\\n";
    } else if (c == '\r') {
      body += U"\\r";
    } else if (c == '\t') {
      body += U"\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(c));
      body += from_ascii(hex);
    } else {
      body += c;
    }
  }
  body += quote;
  return to_utf8(body);
}

std::optional<std::string> parse_int(TextView s) {
  size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  std::string sign;
  if (b < e && (s[b] == '+' || s[b] == '-')) {
    if (s[b] == '-') sign = "-";
    ++b;
  }
  if (b == e) return std::nullopt;
  std::string digits;
  bool after_digit = false;
  for (size_t i = b; i < e; ++i) {
    if (s[i] == '_') {
      if (!after_digit || i + 1 == e) return std::nullopt;
      after_digit = false;
      continue;
    }
    int d = decimal_value(s[i]);
    if (d < 0) return std::nullopt;
    if (!(digits.empty() && d == 0)) digits += static_cast<char>('0' + d);
    after_digit = true;
  }
  if (digits.empty()) return std::string("0");
  return sign + digits;
}

}  // namespace kestrum::swift
