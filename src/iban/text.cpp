/*
 * Upper-cases and counts characters in UTF-8 text, where a character is counted by its lead byte:
 * any byte that is not a continuation byte of the form 10xxxxxx.
 */
#include "iban/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/ascii.hpp"

namespace kestrum::iban {

namespace {

bool is_lead(unsigned char c) { return (c & 0xC0) != 0x80; }

}  // namespace

std::string upper(std::string_view utf8) {
  std::string out(utf8);
  // ASCII text keeps its length, so only a to z are shifted in place.
  if (is_ascii(utf8)) {
    for (char& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  // Root locale: the language-independent full case mapping.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  u.toUpper(icu::Locale::getRoot());
  out.clear();
  u.toUTF8String(out);
  return out;
}

size_t char_count(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char c : utf8) n += is_lead(c);
  return n;
}

// Skips begin characters, then takes up to count, e.g. begin 4 and count 2 on "DEUTDEFF" give
// "DE"; past the end the view is shorter or empty.
std::string_view char_slice(std::string_view utf8, size_t begin, size_t count) {
  size_t i = 0, chars = 0;
  while (i < utf8.size() && chars < begin) {
    ++i;
    while (i < utf8.size() && !is_lead(static_cast<unsigned char>(utf8[i]))) ++i;
    ++chars;
  }
  size_t start = i;
  chars = 0;
  while (i < utf8.size() && chars < count) {
    ++i;
    while (i < utf8.size() && !is_lead(static_cast<unsigned char>(utf8[i]))) ++i;
    ++chars;
  }
  return utf8.substr(start, i - start);
}

}  // namespace kestrum::iban
