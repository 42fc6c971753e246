/*
 * Implements Python's text and number rules with ASCII fast paths and ICU for everything beyond
 * ASCII. Most routines walk UTF-8 one code point at a time through next_char, which falls back to
 * next_char_slow for non-ASCII bytes, so a malformed sequence behaves the same everywhere. Both
 * int_text overloads feed a common read_int through a closure that yields code points. float_value
 * first maps non-ASCII text to ASCII, then validates it, cleans it and hands it to from_chars.
 * float_repr reshapes to_chars' scientific output into Python's layout. No state is shared between
 * calls.
 */
#include "core/pytext.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "core/ascii.hpp"
#include "core/utf8.hpp"

namespace kestrum::pytext {

namespace detail {

int decimal_value_slow(char32_t c) {
  // Code points above 0x10FFFF are refused before the cast, so ICU only ever sees Unicode values.
  if (c > 0x10FFFF) return -1;
  return u_charDigitValue(static_cast<UChar32>(c));  // -1 unless a decimal digit (Nd)
}

char32_t next_char_slow(std::string_view s, std::size_t& i) {
  // The length is capped at 4 bytes, the longest UTF-8 sequence, and at what remains of the text,
  // so U8_NEXT never reads past the end.
  const int32_t length = static_cast<int32_t>(std::min<std::size_t>(4, s.size() - i));
  int32_t used = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data() + i), used, length, c);
  i += static_cast<std::size_t>(used);
  // A negative c marks a malformed sequence; U+FFFD is neither space nor digit, so such bytes stop
  // strip and fail number parsing.
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

}  // namespace detail

bool is_digit(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  if (c > 0x10FFFF) return false;
  // Numeric type Decimal or Digit: "²" (Digit) passes, "½" (Numeric) does not.
  int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

bool is_alpha(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return c <= 0x10FFFF && u_isalpha(static_cast<UChar32>(c));
}

// --- UTF-8 text ----------------------------------------------------------------

std::string_view lstrip(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t next = i;
    // The decode goes into a copy, so i only moves past characters that turned out to be space.
    if (!is_space(next_char(s, next))) break;
    i = next;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const auto last = static_cast<unsigned char>(s[end - 1]);
    // An ASCII last byte is a whole character and needs no decoding.
    if (last < 0x80) {
      if (!is_space(last)) break;
      --end;
      continue;
    }
    // The lead byte of the last character: at most three continuation
    // bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t after = start;
    char32_t c = next_char(s, after);
    // If the decode does not end exactly at end, the tail is malformed and is kept rather than
    // stripped.
    if (after != end || !is_space(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view strip(std::string_view s) { return rstrip(lstrip(s)); }

std::string_view char_slice(std::string_view s, std::size_t begin, std::size_t count) {
  // A lead byte is any byte not of the form 10xxxxxx, the same rule char_count uses, so positions
  // agree with len().
  auto is_lead = [&](std::size_t k) { return (static_cast<unsigned char>(s[k]) & 0xC0) != 0x80; };
  std::size_t i = 0, chars = 0;
  // Each pass steps over one lead byte and its continuations. Example char_slice("añb", 1, 1) on
  // 61 C3 B1 62: the first loop stops at 1, the second at 3, giving "ñ".
  while (i < s.size() && chars < begin) {
    ++i;
    while (i < s.size() && !is_lead(i)) ++i;
    ++chars;
  }
  std::size_t start = i;
  chars = 0;
  while (i < s.size() && chars < count) {
    ++i;
    while (i < s.size() && !is_lead(i)) ++i;
    ++chars;
  }
  return s.substr(start, i - start);
}

namespace {

// Beyond ASCII: ICU's full case mapping in the root locale, which is the
// language-independent one.
std::string map_case_unicode(std::string_view s, bool to_upper) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // Full mapping can change the length ("ß" to "SS"), so the whole string is converted at once,
  // not per character.
  if (to_upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

template <class Test>
bool all_of(std::string_view s, Test test) {
  // Empty text gives false, as "".isdigit() does in Python.
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();)
    if (!test(next_char(s, i))) return false;
  return true;
}

}  // namespace

// Pure ASCII text skips the UTF-16 round trip through ICU.
std::string upper(std::string_view s) { return is_ascii(s) ? ascii_upper(s) : map_case_unicode(s, true); }

std::string lower(std::string_view s) { return is_ascii(s) ? ascii_lower(s) : map_case_unicode(s, false); }

bool all_digits(std::string_view s) { return all_of(s, is_digit); }
bool all_alpha(std::string_view s) { return all_of(s, is_alpha); }

bool all_digits(std::u32string_view s) {
  if (s.empty()) return false;
  for (char32_t c : s)
    if (!is_digit(c)) return false;
  return true;
}

std::vector<std::string_view> splitlines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size();) {
    // at holds the start of the character, so the line ends before the break even when it is
    // several bytes long.
    const std::size_t at = i;
    const char32_t c = next_char(s, i);
    if (!is_line_break(c)) continue;
    lines.push_back(s.substr(start, at - start));
    // Example "a\r\nb": the CR at 1 closes "a", the LF at 2 is skipped, start becomes 3, and "b"
    // is added after the loop.
    if (c == '\r' && i < s.size() && s[i] == '\n') ++i;
    start = i;
  }
  // A final break leaves start at the end, so "a\n" gives ["a"] with no trailing empty line.
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

// --- repr ------------------------------------------------------------------------

namespace {

// str.isprintable() of one character beyond ASCII: not a control, format,
// surrogate, private-use or unassigned character, nor a separator.
bool printable(char32_t c) {
  if (c > 0x10FFFF) return false;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR: return false;
    default: return true;
  }
}

// Hex digits are written most significant first in lower case: c=0x7, kind 'x', digits 2 gives
// "\x07".
void append_escape(std::string& out, char kind, char32_t c, int digits) {
  static const char* hex = "0123456789abcdef";
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
}

template <class Chars>
std::string quote(const Chars& chars, bool has_single, bool has_double) {
  // The double quote is used only when the text holds ' and no ": "it's" becomes "\"it's\"".
  const char32_t q = has_single && !has_double ? '"' : '\'';
  std::string out(1, static_cast<char>(q));
  chars([&](char32_t c) {
    // Only the chosen quote is escaped; the other one stays literal.
    if (c == q || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      append_escape(out, 'x', c, 2);
    } else if (c < 0x7F || printable(c)) {
      append_utf8(out, c);
    } else if (c <= 0xFF) {
      append_escape(out, 'x', c, 2);
    } else if (c <= 0xFFFF) {
      append_escape(out, 'u', c, 4);
    } else {
      append_escape(out, 'U', c, 8);
    }
  });
  out += static_cast<char>(q);
  return out;
}

}  // namespace

std::string repr(std::string_view s) {
  return quote(
      [&](auto emit) {
        // The text is scanned once more here, after the two find calls have chosen the quote.
        for (std::size_t i = 0; i < s.size();) emit(next_char(s, i));
      },
      s.find('\'') != std::string_view::npos, s.find('"') != std::string_view::npos);
}

std::string repr(std::u32string_view s) {
  return quote(
      [&](auto emit) {
        for (char32_t c : s) emit(c);
      },
      s.find(U'\'') != std::u32string_view::npos, s.find(U'"') != std::u32string_view::npos);
}

// --- numbers -----------------------------------------------------------------------

namespace {

int digit_value(char32_t c, int base) {
  // Digits of any script come first; only ASCII letters count from 10 up. Example: base 16 'F' is
  // 15, base 10 'a' is 10, which is not below the base, so it gives -1.
  int v = decimal_value(c);
  if (v < 0) {
    if (c >= 'a' && c <= 'z')
      v = static_cast<int>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z')
      v = static_cast<int>(c - 'A') + 10;
  }
  return v < base ? v : -1;
}

// int(): `next(c)` yields the code points one by one, false at the end.
template <class Next>
std::optional<std::string> read_int(Next next, int base) {
  char32_t c = 0;
  bool have = next(c);
  while (have && is_number_space(c)) have = next(c);
  bool negative = false;
  if (have && (c == '+' || c == '-')) {
    negative = c == '-';
    have = next(c);
  }
  std::string digits;
  bool any = false;
  while (have) {
    int v = digit_value(c, base);
    if (v < 0) {
      // An underscore is only a separator after at least one digit; any other non-digit ends the
      // digits and is left for the trailing-space check.
      if (c != '_' || !any) break;
      // One underscore, and a digit after it.
      have = next(c);
      // "1__2" and "1_" fail here, since the character after the underscore must be a digit.
      if (!have || digit_value(c, base) < 0) return std::nullopt;
      continue;
    }
    // Leading zeros are dropped and letters are written as lower-case base-36 digits; " -0_12 "
    // yields "12", and then "-12".
    if (!digits.empty() || v != 0) digits += static_cast<char>(v < 10 ? '0' + v : 'a' + v - 10);
    any = true;
    have = next(c);
  }
  if (!any) return std::nullopt;
  while (have && is_number_space(c)) have = next(c);
  if (have) return std::nullopt;
  // All zeros give "0" with the sign dropped, so "-0" reads as "0".
  if (digits.empty()) return std::string("0");
  return negative ? "-" + digits : digits;
}

// The value of a number text that from_chars finds out of range: an
// infinity when its leading digit stands above the units, zero below.
double out_of_range(std::string_view clean) {
  std::size_t e = clean.find('e');
  std::string_view mantissa = clean.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = clean.substr(e + 1);
    bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // The exponent saturates at 2^40, so a huge exponent string cannot overflow long long.
    for (char c : digits) exponent = std::min<long long>(exponent * 10 + (c - '0'), 1LL << 40);
    if (negative) exponent = -exponent;
  }
  std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  std::size_t first = mantissa.find_first_of("123456789");
  if (first == std::string_view::npos) return 0.0;
  // Decimal exponent of the leading digit.
  long long lead = first < point ? static_cast<long long>(point - first) - 1 : -static_cast<long long>(first - point);
  return lead + exponent > 0 ? INFINITY : 0.0;
}

std::string invalid_int_message(int base, const std::string& shown) {
  return "invalid literal for int() with base " + std::to_string(base) + ": " + shown;
}

}  // namespace

std::optional<std::string> int_text(std::string_view s, int base) {
  std::size_t i = 0;
  return read_int(
      [&](char32_t& c) {
        if (i >= s.size()) return false;
        c = next_char(s, i);
        return true;
      },
      base);
}

std::optional<std::string> int_text(std::u32string_view s, int base) {
  std::size_t i = 0;
  return read_int(
      [&](char32_t& c) {
        if (i >= s.size()) return false;
        c = s[i++];
        return true;
      },
      base);
}

ValueError invalid_int(std::string_view s, int base) { return ValueError(invalid_int_message(base, repr(s))); }
ValueError invalid_int(std::u32string_view s, int base) { return ValueError(invalid_int_message(base, repr(s))); }

std::string parse_int(std::string_view s, int base) {
  std::optional<std::string> n = int_text(s, base);
  if (!n) throw invalid_int(s, base);
  return std::move(*n);
}

std::optional<double> float_value(std::string_view text) {
  // Beyond ASCII Python reads white space as a blank and a digit of any
  // script as its ASCII digit; any other such character is no number.
  std::string ascii;
  std::string_view s = text;
  if (!is_ascii(s)) {
    ascii.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
      char32_t c = next_char(s, i);
      if (c < 0x80)
        ascii += static_cast<char>(c);
      else if (is_number_space(c))
        ascii += ' ';
      else if (int d = decimal_value(c); d >= 0)
        ascii += static_cast<char>('0' + d);
      else
        return std::nullopt;
    }
    // s now views the local ascii buffer, which lives until the function returns.
    s = ascii;
  }
  while (!s.empty() && is_bytes_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_bytes_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only lengths 3 and 8 can spell nan, inf or infinity, so other lengths skip the lowercase copy;
  // "-Inf" gives -inf.
  if (s.size() == 3 || s.size() == 8) {
    const std::string word = ascii_lower(s);
    if (word == "nan") return neg ? -NAN : NAN;
    if (word == "inf" || word == "infinity") return neg ? -INFINITY : INFINITY;
  }
  // digits [. digits] [e [sign] digits], underscores only between digits
  std::string clean;
  clean.reserve(s.size());
  bool digit_before = false, mantissa_digits = false, seen_point = false, seen_exp = false, exp_digits = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      clean += c;
      digit_before = true;
      (seen_exp ? exp_digits : mantissa_digits) = true;
    } else if (c == '_') {
      // The underscore needs a digit since the last '.' or 'e' and a digit right after it, and is
      // dropped from clean: "1_000.5" becomes "1000.5".
      if (!digit_before || i + 1 >= s.size() || s[i + 1] < '0' || s[i + 1] > '9') return std::nullopt;
    } else if (c == '.' && !seen_point && !seen_exp) {
      seen_point = true;
      digit_before = false;
      clean += c;
    } else if ((c == 'e' || c == 'E') && !seen_exp && mantissa_digits) {
      seen_exp = true;
      digit_before = false;
      clean += 'e';
      // A sign is copied only directly after the 'e'; anywhere else it ends the parse as an
      // invalid character.
      if (i + 1 < s.size() && (s[i + 1] == '+' || s[i + 1] == '-')) clean += s[++i];
    } else {
      return std::nullopt;
    }
  }
  // "1." and ".5" pass; ".", ".e5" and "1e" fail.
  if (!mantissa_digits || (seen_exp && !exp_digits)) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(clean.data(), clean.data() + clean.size(), v);
  // from_chars reports an out-of-range value without one, so out_of_range works out infinity or
  // zero from the text itself.
  if (r.ec == std::errc::result_out_of_range) {
    v = out_of_range(clean);
  } else if (r.ec != std::errc() || r.ptr != clean.data() + clean.size()) {
    return std::nullopt;
  }
  // The sign is applied last, so "-0" gives -0.0 and "-1e999" gives -inf.
  return neg ? -v : v;
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]XX.
  char buf[64];
  // Without a precision, to_chars writes the shortest digits that read back the same value: 1234.5
  // gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  std::string sign;
  if (sci[0] == '-') sign = "-", sci.erase(0, 1);
  size_t epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits = sci.substr(0, epos);
  // After the sign is removed, "1.2345e+03" leaves exp=3 and digits "12345".
  if (digits.size() > 1) digits.erase(1, 1);  // drop the decimal point
  // Python switches to exponent form below 1e-4 and from 1e16 on.
  if (exp < -4 || exp >= 16) {
    std::string mant = digits.substr(0, 1);
    if (digits.size() > 1) mant += "." + digits.substr(1);
    char ebuf[16];
    // The exponent has at least two digits: 1e-5 gives "1e-05" and 1e16 gives "1e+16".
    std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    return sign + mant + ebuf;
  }
  std::string out;
  if (exp < 0) {
    // Example 0.0001: exp=-4, digits "1", giving "0." + "000" + "1".
    out = "0." + std::string(-exp - 1, '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // Example 1e15: exp=15, digits "1", padded to 16 digits plus ".0"; 1234.5 takes the next
    // branch instead, giving "1234" + "." + "5".
    out = digits + std::string(exp + 1 - digits.size(), '0') + ".0";
  } else {
    out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
  }
  return sign + out;
}

double parse_float(std::string_view text) {
  std::optional<double> v = float_value(text);
  // The message shows the original text quoted by repr, not the cleaned ASCII form.
  if (!v) throw ValueError("could not convert string to float: " + repr(text));
  return *v;
}

}  // namespace kestrum::pytext
