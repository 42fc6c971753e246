// How the camt reader makes amounts: the Amount class settings in force when
// a document is read or iterated (default currency, decimal places).
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "sepa/model/amount.hpp"

namespace kestrum::sepa {

struct AmountRule {
  std::string default_currency = Amount::kDefaultCurrency;
  int places = Amount::kDecimalPlaces;

  // Amount(value, currency) with a missing or empty currency meaning the
  // default one; a missing value fails as Python's float(None) does.
  Amount make(std::optional<std::string_view> value, std::optional<std::string_view> currency) const;
  // The same amount times `sign` (1 or -1), as Amount::times gives it; an
  // entry's sign only turns the sign of the value text.
  Amount make(std::optional<std::string_view> value, std::optional<std::string_view> currency, int sign) const;
};

// a.times(sign) for a sign of 1 or -1.
KESTRUM_API Amount signed_amount(Amount a, int sign);

}  // namespace kestrum::sepa
