#include "sepa/payments/text_rules.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "core/ascii.hpp"
#include "sepa/model/text.hpp"

namespace kestrum::sepa::payments {
namespace {

// The code point starting at byte i, and the index after it.
char32_t next_char(std::string_view s, std::size_t& i) {
  UChar32 c;
  int32_t pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, static_cast<int32_t>(s.size()), c);
  i = static_cast<std::size_t>(pos);
  return c < 0 ? 0xFFFD : static_cast<char32_t>(c);
}

}  // namespace

// Python's upper()/lower(): ASCII directly, anything else through ICU's
// full case mapping.
std::string map_case(std::string_view s, bool upper) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  std::string out;
  (upper ? text.toUpper(icu::Locale::getRoot()) : text.toLower(icu::Locale::getRoot())).toUTF8String(out);
  return out;
}

std::string to_upper(std::string_view s) { return map_case(s, true); }
std::string to_lower(std::string_view s) { return map_case(s, false); }

std::string_view strip(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t next = begin;
    if (!is_space(next_char(s, next))) break;
    begin = next;
  }
  // Trailing ASCII is read from the back; a byte below 0x80 is always a
  // character of its own.
  std::size_t last = s.size();
  while (last > begin && static_cast<unsigned char>(s[last - 1]) < 0x80) {
    if (!is_space(static_cast<unsigned char>(s[last - 1]))) return s.substr(begin, last - begin);
    --last;
  }
  if (last == begin) return s.substr(begin, 0);
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    if (!is_space(next_char(s, i))) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t char_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

bool is_currency_code(std::string_view code) {
  if (code.size() != 3) return false;
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace kestrum::sepa::payments
