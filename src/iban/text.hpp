// Text helpers of the IBAN checks: the host's upper-casing and character
// counting on UTF-8 text.
#pragma once
#include <string>
#include <string_view>

namespace kestrum::iban {

// The character classes of IBAN and BIC patterns: ASCII only.
inline bool upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

// Full Unicode upper-casing ("ß" becomes "SS"); ASCII text takes a fast path.
std::string upper(std::string_view utf8);

// Number of characters (code points) of UTF-8 text.
size_t char_count(std::string_view utf8);

// The characters [begin, begin + count) of UTF-8 text, clipped at its end.
std::string_view char_slice(std::string_view utf8, size_t begin, size_t count);

}  // namespace kestrum::iban
