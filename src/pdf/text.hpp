// Text as the PDF file holds it: Latin-1 for the core fonts, escaped literal
// strings, and text strings for the document information entries.
#pragma once
#include <string>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::pdf {

// UTF-8 to Latin-1. Throws UnicodeError naming the first character outside
// Latin-1 (the core fonts cannot show it) or for malformed UTF-8.
KESTRUM_API std::string to_latin1(std::string_view utf8);

// A literal string "(...)" with backslash, parentheses and CR escaped.
KESTRUM_API std::string literal_string(std::string_view bytes);

// A text string for the Info dictionary: Latin-1 where the text allows it,
// otherwise UTF-16BE with byte-order mark, so no character is lost.
KESTRUM_API std::string info_text_string(std::string_view utf8);

}  // namespace kestrum::pdf
