// Code page 850, the character set of DATEV KNE files.
#pragma once
#include <string>
#include <string_view>

namespace kestrum::datev {

// The code-page-850 byte of a Unicode code point, or '?' when the code page
// has no such character.
char cp850_byte(char32_t cp);

// The code point that byte b stands for in code page 850.
char32_t cp850_char(unsigned char b);

// UTF-8 text to code page 850, one byte per character, '?' for characters
// the code page lacks (and for malformed UTF-8).
std::string to_cp850(std::string_view utf8);

}  // namespace kestrum::datev
