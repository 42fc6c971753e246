/*
 * Turns UTF-8 text into the one-byte code page 850 text of KNE fields, and fills fixed-width
 * fields with zeros or blanks.
 */
#include "datev/text.hpp"

#include "core/errors.hpp"
#include "datev/cp850.hpp"

namespace kestrum::datev {

std::string prepare_text(std::string_view s, size_t length) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    const char32_t c = pytext::next_char(s, i);
    if (pytext::is_space(c)) {
      // A blank is written only before the next visible character, so "  a \t b  " becomes "a b".
      gap = !out.empty();  // leading white space leaves no blank
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += cp850_byte(c);  // '?' for a character code page 850 lacks
  }
  if (length != 0 && out.size() > length) out.resize(length);
  return out;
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
  // "-42" at width 5 gives "-0042", and "123456" at width 4 gives "3456".
  return filled.substr(filled.size() > width ? filled.size() - width : 0);
}

std::string blank_filled(std::string_view s, size_t width) {
  std::string out = prepare_text(s, width);
  out.resize(width, ' ');
  return out;
}

}  // namespace kestrum::datev
