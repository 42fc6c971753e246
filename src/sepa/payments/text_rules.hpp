// The currency-code test of the payment documents.
#pragma once
#include <string_view>

namespace kestrum::sepa::payments {

// Exactly three letters A-Z (either case).
bool is_currency_code(std::string_view code);

}  // namespace kestrum::sepa::payments
