// Text rules of the KNE format: prepared texts, fixed-width fields and the
// reading of whole numbers from text.
#pragma once
#include <string>
#include <string_view>

namespace kestrum::datev {

// True for the characters the host's text type counts as white space.
bool is_space(char32_t cp);

// UTF-8 text without leading and trailing white space.
std::string strip(std::string_view utf8);

// The first n characters (code points) of UTF-8 text.
std::string first_chars(std::string_view utf8, size_t n);

// Number of characters (code points) of UTF-8 text.
size_t char_count(std::string_view utf8);

// Trims the text, reduces every inner run of white space to one blank,
// encodes it in code page 850 ('?' for missing characters) and keeps the
// first `length` bytes (0: all). Result: one byte per character.
std::string prepare_text(std::string_view utf8, size_t length = 0);

// Reads a whole number from text as the host's int() does (surrounding white
// space, a sign, underscores between digits) and returns its canonical
// decimal text; ValueError for anything else.
std::string parse_int(std::string_view utf8);

// Zero-filled field: the decimal text filled on the left with '0' to `width`
// (a minus sign stays in front), then its last `width` characters.
std::string zero_filled(std::string_view decimal, size_t width);

// Blank-filled field: the prepared text cut to and padded with blanks to `width`.
std::string blank_filled(std::string_view utf8, size_t width);

}  // namespace kestrum::datev
