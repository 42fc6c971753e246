// Text tests of the camt reader, on UTF-8 text, as Python's str methods
// answer them (code points, not bytes).
#pragma once
#include <string>
#include <string_view>

namespace kestrum::sepa {

std::string strip(std::string_view s);   // str.strip()
size_t code_points(std::string_view s);  // len(str)
bool all_digits(std::string_view s);     // str.isdigit()
bool all_letters(std::string_view s);    // str.isalpha()

}  // namespace kestrum::sepa
