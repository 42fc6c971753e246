/*
 * Converts UTF-8 text into the byte forms the PDF writer needs: Latin-1 for core-font strings,
 * escaped literal strings, and Info text strings that fall back to UTF-16BE.
 */
#include "pdf/text.hpp"

#include <cstdio>
#include <vector>

#include "core/pyjson.hpp"

namespace kestrum::pdf {
namespace {

std::vector<char32_t> decode_utf8(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) out.push_back(next_utf8_code_point(s, i));
  return out;
}

}  // namespace

std::string to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (char32_t cp : decode_utf8(utf8)) {
    if (cp > 0xFF) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "character U+%04X cannot be written in a core font (Latin-1 only)",
                    static_cast<unsigned>(cp));
      throw UnicodeError(buf);
    }
    out += static_cast<char>(cp);
  }
  return out;
}

std::string literal_string(std::string_view bytes) {
  std::string out = "(";
  for (char c : bytes) {
    // A bare CR in a literal string reads back as a line feed, so it is written as \r.
    if (c == '\\' || c == '(' || c == ')')
      out += '\\', out += c;
    else if (c == '\r')
      out += "\\r";
    else
      out += c;
  }
  return out + ")";
}

std::string info_text_string(std::string_view utf8) {
  auto cps = decode_utf8(utf8);
  bool latin1 = true;
  // A single code point above 0xFF sends the whole string to UTF-16BE.
  for (char32_t cp : cps) latin1 = latin1 && cp <= 0xFF;
  if (latin1) return literal_string(to_latin1(utf8));
  std::string be = "\xFE\xFF";
  auto unit = [&](unsigned u) { be += static_cast<char>(u >> 8), be += static_cast<char>(u & 0xFF); };
  for (char32_t cp : cps) {
    // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD83D and 0xDE00.
    if (cp > 0xFFFF) {
      cp -= 0x10000;
      unit(0xD800 + (cp >> 10));
      unit(0xDC00 + (cp & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return literal_string(be);
}

}  // namespace kestrum::pdf
