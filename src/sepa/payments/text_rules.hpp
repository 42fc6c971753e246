// Unicode text helpers of the order-line checks, matching the host's text
// methods: upper()/lower() with full case mapping, strip() of white space,
// and the length in characters.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::sepa::payments {

std::string to_upper(std::string_view utf8);
std::string to_lower(std::string_view utf8);
std::string_view strip(std::string_view utf8);
std::size_t char_length(std::string_view utf8);
// Exactly three letters A-Z (either case).
bool is_currency_code(std::string_view code);

}  // namespace kestrum::sepa::payments
