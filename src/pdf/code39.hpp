// The Code 39 symbol set (ISO/IEC 16388): the one table the bar code writer
// and the scanner of mandate pages read.
#pragma once
#include <string_view>

namespace kestrum::pdf::code39 {

// Position in this set is the character's value for the check character
// (the sum of the values modulo 43).
inline constexpr std::string_view kChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%";

// Nine elements each, bar, space, bar, ... bar; "w" wide, "n" narrow. "*"
// starts and stops a symbol.
struct Symbol {
  char c;
  std::string_view pattern;
};
inline constexpr Symbol kSymbols[] = {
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

// The pattern of c; empty for a character outside the set.
constexpr std::string_view pattern_of(char c) {
  for (const Symbol& s : kSymbols)
    if (s.c == c) return s.pattern;
  return {};
}

// The character of a pattern; '\0' for none.
constexpr char char_of(std::string_view pattern) {
  for (const Symbol& s : kSymbols)
    if (s.pattern == pattern) return s.c;
  return '\0';
}

}  // namespace kestrum::pdf::code39
