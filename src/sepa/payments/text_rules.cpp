/*
 * Checks a currency code by its form only: three ASCII letters of either case, with no list of
 * known currencies.
 */
#include "sepa/payments/text_rules.hpp"

namespace kestrum::sepa::payments {

bool is_currency_code(std::string_view code) {
  if (code.size() != 3) return false;
  for (char c : code)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace kestrum::sepa::payments
