// Money in the core: the plain form of kestrum.sepa.Amount that the payment
// files and the camt reader use without Python.
//
// An Amount holds the exact decimal text of its value, written as Python's
// Decimal prints it ("12.30", "-0.00", "5", "NaN", "Infinity", "-Infinity"),
// and an upper-case currency code. The Python class keeps the same text as a
// decimal.Decimal; both are made by one rounding rule, round_value(): the
// value goes through the nearest double and is printed with `places`
// decimals (ties of the double go to even), so 2.675 gives 2.67 and 0.125
// gives 0.12.
//
// Users:
//   payments: Amount("12.5", "EUR") for a line, format(2) for "%.2f",
//             sums with + (exact decimal sum, then the rounding rule again
//             with the left operand's places, like Amount.__add__),
//             compare() against 0.01;
//   camt:     Amount(amount_text, currency_attribute) and negate().
#pragma once
#include <compare>
#include <string>
#include <string_view>

#include "core/errors.hpp"
#include "core/pytext.hpp"

namespace kestrum::sepa {

// The currency rule of the constructor: exactly 3 characters, all letters
// (any Unicode letter); returns the code upper-cased. ValueError
// "invalid currency '%s'" with the text as given.
KESTRUM_API std::string check_currency(std::string_view currency);

// float() of a text (core/pytext.hpp): ValueError "could not convert string
// to float: %r" for anything that is no number.
using pytext::parse_float;

// The rounding rule: "%.<places>f" of v, as Decimal text ("nan" -> "NaN",
// "inf" -> "Infinity").
KESTRUM_API std::string round_value(double v, int places = 2);

class KESTRUM_API Amount {
 public:
  static constexpr int kDecimalPlaces = 2;
  static constexpr const char* kDefaultCurrency = "EUR";

  // The constructor rule; an empty currency means kDefaultCurrency. The
  // currency is checked before the value is read.
  Amount(std::string_view value, std::string_view currency = {}, int places = kDecimalPlaces);
  Amount(double value, std::string_view currency = {}, int places = kDecimalPlaces);

  // An amount whose value text is already in normal form (no rounding);
  // arithmetic on it rounds to `places`.
  static Amount exact(std::string value, std::string currency, int places = kDecimalPlaces);

  const std::string& value() const { return value_; }
  const std::string& currency() const { return currency_; }
  int places() const { return places_; }

  double to_double() const;
  // "%.<decimals>f" of to_double(), as "%.2f" in the payment files.
  std::string format(int decimals = 2) const;
  // "12.30 EUR", as str() of the Python class.
  std::string str() const;

  bool is_zero() const;  // NaN is not zero
  bool is_finite() const;

  // Same currency or TypeError "currency mismatch for %s: '%s' and '%s'".
  Amount operator+(const Amount& other) const;
  Amount operator-(const Amount& other) const;
  Amount operator-() const;
  Amount abs() const;
  Amount times(long long factor) const;  // camt sign 1 / -1

  // Numeric order of the values; TypeError on a currency mismatch (operator
  // text "<"), ValueError for NaN.
  std::strong_ordering compare(const Amount& other) const;
  std::strong_ordering compare(std::string_view decimal_text) const;  // e.g. "0.01"
  // Equal values and equal currencies (never raises; NaN is unequal).
  bool operator==(const Amount& other) const;

 private:
  Amount(std::string value, std::string currency, int places, int);
  std::string value_, currency_;
  int places_ = kDecimalPlaces;
};

// Exact decimal arithmetic on Decimal texts (finite values only); used by
// Amount and by control sums.
KESTRUM_API std::string decimal_add(std::string_view a, std::string_view b);
KESTRUM_API std::string decimal_neg(std::string_view a);
KESTRUM_API int decimal_cmp(std::string_view a, std::string_view b);  // -1, 0, 1

}  // namespace kestrum::sepa
