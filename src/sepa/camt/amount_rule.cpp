#include "sepa/camt/amount_rule.hpp"

namespace kestrum::sepa {

Amount AmountRule::make(std::optional<std::string_view> value, std::optional<std::string_view> currency) const {
  std::string_view code = currency && !currency->empty() ? *currency : std::string_view(default_currency);
  // The currency is checked before the value, as the Amount constructor does.
  std::string checked = check_currency(code);
  if (!value) throw TypeError("float() argument must be a string or a real number, not 'NoneType'");
  return Amount(*value, checked, places);
}

Amount AmountRule::make(std::optional<std::string_view> value, std::optional<std::string_view> currency,
                        int sign) const {
  return signed_amount(make(value, currency), sign);
}

// A finite value text is already in its printed form (what times() would
// give back for 1): -1 only turns its sign, "-0.00" included, as Decimal's
// multiplication does.
Amount signed_amount(Amount a, int sign) {
  if (sign == 1) return a;
  if (sign != -1 || !a.is_finite()) return a.times(sign);
  const std::string& v = a.value();
  std::string turned = v.starts_with('-') ? v.substr(1) : "-" + v;
  return Amount::exact(std::move(turned), a.currency(), a.places());
}

}  // namespace kestrum::sepa
