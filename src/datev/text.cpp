#include "datev/text.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/errors.hpp"
#include "datev/cp850.hpp"

namespace kestrum::datev {

namespace {

// Calls f(code point, start, end) for each character; malformed bytes come as -1.
template <class F>
void each_char(std::string_view s, F&& f) {
  int32_t i = 0, n = static_cast<int32_t>(s.size());
  while (i < n) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    f(c, start, i);
  }
}

bool space(UChar32 c) { return c >= 0 && is_space(static_cast<char32_t>(c)); }

}  // namespace

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string strip(std::string_view s) {
  int32_t first = -1, last = 0;
  each_char(s, [&](UChar32 c, int32_t start, int32_t end) {
    if (space(c)) return;
    if (first < 0) first = start;
    last = end;
  });
  return first < 0 ? std::string() : std::string(s.substr(first, last - first));
}

std::string first_chars(std::string_view s, size_t n) {
  size_t count = 0;
  int32_t cut = static_cast<int32_t>(s.size());
  each_char(s, [&](UChar32, int32_t start, int32_t) {
    if (count++ == n && cut == static_cast<int32_t>(s.size())) cut = start;
  });
  return std::string(s.substr(0, static_cast<size_t>(cut)));
}

size_t char_count(std::string_view s) {
  size_t n = 0;
  each_char(s, [&](UChar32, int32_t, int32_t) { ++n; });
  return n;
}

std::string prepare_text(std::string_view s, size_t length) {
  std::string out;
  bool gap = false;
  each_char(s, [&](UChar32 c, int32_t, int32_t) {
    if (space(c)) {
      gap = !out.empty();  // leading white space leaves no blank
      return;
    }
    if (gap) out += ' ';
    gap = false;
    out += c < 0 ? '?' : cp850_byte(static_cast<char32_t>(c));
  });
  if (length != 0 && out.size() > length) out.resize(length);
  return out;
}

std::string parse_int(std::string_view text) {
  std::string stripped = strip(text);
  std::string digits;
  bool negative = false, valid = true, after_digit = false, underscore = false;
  size_t index = 0;
  each_char(stripped, [&](UChar32 c, int32_t, int32_t) {
    if (index++ == 0 && (c == '+' || c == '-')) {
      negative = c == '-';
      return;
    }
    if (c == '_' && after_digit && !underscore) {
      underscore = true;
      return;
    }
    // Any decimal digit of Unicode counts, as with the host's int().
    if (c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      digits += static_cast<char>('0' + u_charDigitValue(c));
      after_digit = true;
      underscore = false;
      return;
    }
    valid = false;
  });
  if (!valid || digits.empty() || underscore)
    throw ValueError("invalid literal for int() with base 10: '" + std::string(text) + "'");
  size_t nz = digits.find_first_not_of('0');
  if (nz == std::string::npos) return "0";
  return (negative ? "-" : "") + digits.substr(nz);
}

std::string zero_filled(std::string_view decimal, size_t width) {
  std::string sign, digits(decimal);
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    sign = digits.substr(0, 1);
    digits.erase(0, 1);
  }
  std::string filled = sign;
  if (sign.size() + digits.size() < width) filled.append(width - sign.size() - digits.size(), '0');
  filled += digits;
  return filled.substr(filled.size() > width ? filled.size() - width : 0);
}

std::string blank_filled(std::string_view s, size_t width) {
  std::string out = prepare_text(s, width);
  out.resize(width, ' ');
  return out;
}

}  // namespace kestrum::datev
