// Full Unicode case mapping of references and language keys, as the store
// compares and files them.
#pragma once
#include <string>
#include <string_view>

namespace kestrum::sepa::letter_case {

std::string upper(std::string_view text);
std::string lower(std::string_view text);

}  // namespace kestrum::sepa::letter_case
