// Text rules of the KNE format: prepared texts, fixed-width fields and the
// reading of whole numbers from text.
#pragma once
#include <string>
#include <string_view>

#include "core/pytext.hpp"

namespace kestrum::datev {

// Python's strip(), len() and int() (core/pytext.hpp): int() gives the
// canonical decimal text of a whole number, ValueError for anything else.
using pytext::char_count;
using pytext::parse_int;
using pytext::strip;

// The first n characters (code points) of UTF-8 text.
inline std::string_view first_chars(std::string_view utf8, size_t n) { return pytext::char_slice(utf8, 0, n); }

// Trims the text, reduces every inner run of white space to one blank,
// encodes it in code page 850 ('?' for missing characters) and keeps the
// first `length` bytes (0: all). Result: one byte per character.
std::string prepare_text(std::string_view utf8, size_t length = 0);

// Zero-filled field: the decimal text filled on the left with '0' to `width`
// (a minus sign stays in front), then its last `width` characters.
std::string zero_filled(std::string_view decimal, size_t width);

// Blank-filled field: the prepared text cut to and padded with blanks to `width`.
std::string blank_filled(std::string_view utf8, size_t width);

}  // namespace kestrum::datev
