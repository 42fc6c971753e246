// Code 39 bar codes (ISO/IEC 16388) drawn as filled rectangles.
#include <map>

#include "core/pytext.hpp"
#include "pdf/document.hpp"

namespace kestrum::pdf {
namespace {

// Position in this set is the character's value for the check character.
constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";

// Elements bar, space, bar, ... bar; "w" wide, "n" narrow; "*" starts/stops.
const std::map<char, std::string_view>& patterns() {
  static const std::map<char, std::string_view> table = {
      {'0', "nnnwwnwnn"}, {'1', "wnnwnnnnw"}, {'2', "nnwwnnnnw"}, {'3', "wnwwnnnnn"}, {'4', "nnnwwnnnw"},
      {'5', "wnnwwnnnn"}, {'6', "nnwwwnnnn"}, {'7', "nnnwnnwnw"}, {'8', "wnnwnnwnn"}, {'9', "nnwwnnwnn"},
      {'A', "wnnnnwnnw"}, {'B', "nnwnnwnnw"}, {'C', "wnwnnwnnn"}, {'D', "nnnnwwnnw"}, {'E', "wnnnwwnnn"},
      {'F', "nnwnwwnnn"}, {'G', "nnnnnwwnw"}, {'H', "wnnnnwwnn"}, {'I', "nnwnnwwnn"}, {'J', "nnnnwwwnn"},
      {'K', "wnnnnnnww"}, {'L', "nnwnnnnww"}, {'M', "wnwnnnnwn"}, {'N', "nnnnwnnww"}, {'O', "wnnnwnnwn"},
      {'P', "nnwnwnnwn"}, {'Q', "nnnnnnwww"}, {'R', "wnnnnnwwn"}, {'S', "nnwnnnwwn"}, {'T', "nnnnwnwwn"},
      {'U', "wwnnnnnnw"}, {'V', "nwwnnnnnw"}, {'W', "wwwnnnnnn"}, {'X', "nwnnwnnnw"}, {'Y', "wwnnwnnnn"},
      {'Z', "nwwnwnnnn"}, {'-', "nwnnnnwnw"}, {'.', "wwnnnnwnn"}, {' ', "nwwnnnwnn"}, {'$', "nwnwnwnnn"},
      {'/', "nwnwnnnwn"}, {'+', "nwnnnwnwn"}, {'%', "nnnwnwnwn"}, {'*', "nwnnwnwnn"},
  };
  return table;
}

// The character at txt[i] (UTF-8) for error messages.
std::string char_at(const std::string& txt, size_t i) {
  size_t len = 1;
  while (i + len < txt.size() && (static_cast<unsigned char>(txt[i + len]) & 0xC0) == 0x80) ++len;
  return txt.substr(i, len);
}

}  // namespace

void Document::code39(std::string_view txt, double x, double y, double w, double h, bool iso) {
  set_fill_color(0);
  std::string code = pytext::upper(txt);
  if (iso) {
    size_t sum = 0;
    for (size_t i = 0; i < code.size(); ++i) {
      size_t pos = kChars.find(code[i]);
      if (pos == std::string_view::npos || static_cast<unsigned char>(code[i]) >= 0x80)
        throw ValueError("character '" + char_at(code, i) + "' is not in the Code 39 character set");
      sum += pos;
    }
    code = "*" + code + kChars[sum % 43] + "*";
  }
  const double narrow = w / 3;
  for (size_t i = 0; i < code.size(); ++i) {
    auto it = patterns().find(code[i]);
    if (it == patterns().end() || static_cast<unsigned char>(code[i]) >= 0x80) throw KeyError(char_at(code, i));
    for (size_t e = 0; e < it->second.size(); ++e) {
      const double width = it->second[e] == 'w' ? w : narrow;
      if (e % 2 == 0) rect(x, y, width, h, "F");  // even elements are bars
      x += width;
    }
    x += narrow;  // the gap between characters
  }
}

}  // namespace kestrum::pdf
