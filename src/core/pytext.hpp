// The text and number rules of Python that callers see in every module:
// which characters are white space, digits, letters and line breaks,
// how strip(), len(), upper() and splitlines() treat text, how int() and
// float() read a number, and how repr() quotes a value in an error message.
// Every subsystem takes these from here, so that "\u3000 12 " reads the same
// everywhere and every message is worded alike.
//
// Text is UTF-8 in std::string / std::string_view (code points, not bytes,
// are counted), or code points in std::u32string_view where a parser keeps
// them so. A malformed UTF-8 sequence reads as U+FFFD: no space, no digit.
//
//   pytext::strip(" a\u00a0")            -> "a"
//   pytext::parse_int(" -0_12 ")         -> "-12"  (ValueError otherwise)
//   pytext::parse_float("1_000.5")       -> 1000.5 (ValueError otherwise)
//   pytext::repr("it's")                 -> "\"it's\""
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::pytext {

// --- character classes -------------------------------------------------------

// str.isspace(): what strip() and split() drop. Unicode white space and the
// ASCII separators 0x1C..0x1F.
constexpr bool is_space(char32_t c) {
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

// The white space int() and float() allow around a number: is_space without
// the separators 0x1C..0x1F.
constexpr bool is_number_space(char32_t c) { return is_space(c) && !(c >= 0x1C && c <= 0x1F); }

// bytes.isspace(), bytes.strip(): ASCII blank, tab, LF, VT, FF, CR only.
constexpr bool is_bytes_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// bytes.strip(): ASCII white space off both ends.
constexpr std::string_view bytes_strip(std::string_view s) {
  while (!s.empty() && is_bytes_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_bytes_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// A line boundary of str.splitlines() (CR LF counts as one, see for_each_line).
constexpr bool is_line_break(char32_t c) {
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

// A line boundary of bytes.splitlines(): LF and CR.
constexpr bool is_bytes_line_break(char c) { return c == '\n' || c == '\r'; }

namespace detail {
KESTRUM_API int decimal_value_slow(char32_t c);
KESTRUM_API char32_t next_char_slow(std::string_view s, std::size_t& i);
}  // namespace detail

// The value of a decimal digit of any script (str.isdecimal(), what int()
// reads as a digit), else -1.
inline int decimal_value(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9' ? static_cast<int>(c - '0') : -1;
  return detail::decimal_value_slow(c);
}

// str.isdigit() of one character: decimal digits and digits such as "²".
KESTRUM_API bool is_digit(char32_t c);
// str.isalpha() of one character: any Unicode letter.
KESTRUM_API bool is_alpha(char32_t c);

// --- UTF-8 text ----------------------------------------------------------------

// The code point at s[i]; i moves past it. A malformed sequence gives
// U+FFFD and moves past its first byte.
inline char32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  return detail::next_char_slow(s, i);
}

// str.strip(), str.lstrip(), str.rstrip() without arguments.
KESTRUM_API std::string_view strip(std::string_view utf8);
KESTRUM_API std::string_view lstrip(std::string_view utf8);
KESTRUM_API std::string_view rstrip(std::string_view utf8);

// The same of a text held as code points.
inline std::u32string_view lstrip(std::u32string_view s) {
  std::size_t b = 0;
  while (b < s.size() && is_space(s[b])) ++b;
  return s.substr(b);
}
inline std::u32string_view rstrip(std::u32string_view s) {
  std::size_t e = s.size();
  while (e > 0 && is_space(s[e - 1])) --e;
  return s.substr(0, e);
}
inline std::u32string_view strip(std::u32string_view s) { return rstrip(lstrip(s)); }

// len(): the number of code points.
inline std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The code points [begin, begin + count) of the text, clipped at its end
// (text[begin:begin + count]).
KESTRUM_API std::string_view char_slice(std::string_view utf8, std::size_t begin,
                                        std::size_t count = std::string_view::npos);

// str.upper() and str.lower(): full, language-independent case mapping
// ("ß" upper-cases to "SS").
KESTRUM_API std::string upper(std::string_view utf8);
KESTRUM_API std::string lower(std::string_view utf8);

// str.isdigit() and str.isalpha(): not empty, and every character one.
KESTRUM_API bool all_digits(std::string_view utf8);
KESTRUM_API bool all_alpha(std::string_view utf8);
KESTRUM_API bool all_digits(std::u32string_view text);

// Calls each_line(line) for the lines of s, split where is_break(c) holds,
// CR LF counting as one break and no empty line after a final break
// (str.splitlines() and bytes.splitlines() on a sequence of characters).
template <class View, class IsBreak, class EachLine>
void for_each_line(View s, IsBreak is_break, EachLine each_line) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_break(s[i])) continue;
    each_line(s.substr(start, i - start));
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < s.size()) each_line(s.substr(start));
}

// str.splitlines() of UTF-8 text; the lines are views into it.
KESTRUM_API std::vector<std::string_view> splitlines(std::string_view utf8);

// repr() of a str: quoted with ' (or " when the text holds ' and no "),
// backslash, quote and non-printable characters escaped as Python does.
KESTRUM_API std::string repr(std::string_view utf8);
KESTRUM_API std::string repr(std::u32string_view text);

// --- numbers -------------------------------------------------------------------

// int(text, base) for base 2 to 36 (no "0x"-style prefixes): white space
// around, one sign, digits of any script (ASCII letters from 10 on), single
// underscores between digits. The canonical digits ("-12", "0", base 36 in
// lower case), or nothing when the text is no integer.
KESTRUM_API std::optional<std::string> int_text(std::string_view utf8, int base = 10);
KESTRUM_API std::optional<std::string> int_text(std::u32string_view text, int base = 10);

// ValueError "invalid literal for int() with base N: <repr of text>".
KESTRUM_API ValueError invalid_int(std::string_view utf8, int base = 10);
KESTRUM_API ValueError invalid_int(std::u32string_view text, int base = 10);

// int_text, or the ValueError of invalid_int.
KESTRUM_API std::string parse_int(std::string_view utf8, int base = 10);

// float(text): white space around, one sign, "inf", "infinity" or "nan" in
// any case, or digits (any script) with single underscores between them, a
// decimal point and an exponent. Beyond the range of a double: an infinity;
// below it: zero. Nothing when the text is no number.
KESTRUM_API std::optional<double> float_value(std::string_view utf8);

// float_value, or ValueError "could not convert string to float: <repr>".
KESTRUM_API double parse_float(std::string_view utf8);

// repr() of a float: the shortest text that reads back the same ("1.0",
// "1e+16", "0.0001", "1e-05", "inf", "nan").
KESTRUM_API std::string float_repr(double value);

}  // namespace kestrum::pytext
