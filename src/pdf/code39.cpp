// Code 39 bar codes (ISO/IEC 16388) drawn as filled rectangles.
#include "pdf/code39.hpp"

#include "core/pytext.hpp"
#include "pdf/document.hpp"

namespace kestrum::pdf {
namespace {

// The character at txt[i] (UTF-8) for error messages.
std::string char_at(const std::string& txt, size_t i) {
  size_t len = 1;
  while (i + len < txt.size() && (static_cast<unsigned char>(txt[i + len]) & 0xC0) == 0x80) ++len;
  return txt.substr(i, len);
}

}  // namespace

// Extends over UTF-8 continuation bytes (10xxxxxx) so a multi-byte character is shown whole: for
// "é" (C3 A9) len becomes 2.
void Document::code39(std::string_view txt, double x, double y, double w, double h, bool iso) {
  set_fill_color(0);
  std::string code = pytext::upper(txt);
  if (iso) {
    size_t sum = 0;
    for (size_t i = 0; i < code.size(); ++i) {
      size_t pos = code39::kChars.find(code[i]);
      if (pos == std::string_view::npos || static_cast<unsigned char>(code[i]) >= 0x80)
        throw ValueError("character '" + char_at(code, i) + "' is not in the Code 39 character set");
      sum += pos;
    }
    // Wraps the text in the "*" start and stop with the check character before the stop: for "AB",
    // A=10 and B=11 sum to 21 and kChars[21] is 'L', giving "*ABL*".
    code = "*" + code + code39::kChars[sum % 43] + "*";
  }
  // w is the width of a wide element; narrow elements and the gap between characters take a third
  // of it.
  const double narrow = w / 3;
  for (size_t i = 0; i < code.size(); ++i) {
    const std::string_view pattern = code39::pattern_of(code[i]);
    // Without iso the text is drawn as given, so any "*" start and stop must already be in it.
    if (pattern.empty() || static_cast<unsigned char>(code[i]) >= 0x80) throw KeyError(char_at(code, i));
    for (size_t e = 0; e < pattern.size(); ++e) {
      const double width = pattern[e] == 'w' ? w : narrow;
      if (e % 2 == 0) rect(x, y, width, h, "F");  // even elements are bars
      x += width;
    }
    x += narrow;  // the gap between characters
  }
}

}  // namespace kestrum::pdf
