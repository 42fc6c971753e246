#include "sepa/camt/amount_rule.hpp"

namespace kestrum::sepa {

Amount AmountRule::make(const std::optional<std::string>& value, const std::optional<std::string>& currency) const {
  const std::string& code = currency && !currency->empty() ? *currency : default_currency;
  // The currency is checked before the value, as the Amount constructor does.
  std::string checked = check_currency(code);
  if (!value) throw TypeError("float() argument must be a string or a real number, not 'NoneType'");
  return Amount(*value, checked, places);
}

}  // namespace kestrum::sepa
