// check_iban and parse_iban.
#include <optional>

#include "iban/bank_data.hpp"
#include "iban/checks.hpp"
#include "iban/formats.hpp"
#include "iban/sepa_area.hpp"
#include "iban/text.hpp"

namespace kestrum::iban {

namespace {

// BICs of 8 characters are compared as the library gives them: with "XXX".
std::string padded_bic(const std::string& bic) {
  size_t n = char_count(bic);
  return n >= 11 ? bic : bic + std::string(11 - n, 'X');
}

// The BIC test of check_iban; on success `country` may take the BIC's
// country code.
bool bic_fits(const std::string& iban, std::string_view bic_in, std::string& country) {
  std::string bic = upper(bic_in);
  // With the library, the bank's own BIC decides a German IBAN and check_bic
  // is not asked; without it, nothing is known of the bank.
  std::optional<bool> own;
  if (iban.starts_with("DE")) {
    own = ask_bank_data(
        [&](BankData& library) -> std::optional<bool> {
          try {
            return library.get_bic(iban) == padded_bic(bic);
          } catch (const BankDataError&) { return false; }
        },
        [] { return std::optional<bool>(); });
  }
  if (own ? !*own : !check_bic(bic, country)) return false;
  if (country.empty()) country = std::string(char_slice(bic, 4, 2));
  return true;
}

}  // namespace

IbanVerdict check_iban_rules(std::string_view iban_in, std::string_view bic, std::string_view country_in, bool sepa) {
  if (iban_in.empty()) return {IbanVerdict::kFalse, {}};
  // Nothing is stripped: blanks and separators fail the format test.
  std::string iban = upper(iban_in);
  std::string country(country_in);
  if (!bic.empty() && !bic_fits(iban, bic, country)) return {IbanVerdict::kFalse, {}};
  if (!country.empty()) {
    country = upper(country);
    if (!country_fits(iban, country)) return {IbanVerdict::kFalse, {}};
    if (sepa && !in_sepa_area(country)) return {IbanVerdict::kFalse, {}};
  } else if (sepa) {
    throw ValueError("bic or country required to check for sepa");
  }
  const Format* format = find_format(std::string_view(iban).substr(0, 2));
  if (format == nullptr || !format->match(iban)) return {IbanVerdict::kFalse, {}};
  return {IbanVerdict::kAskLibrary, std::move(iban)};
}

bool check_iban(std::string_view iban, std::string_view bic, std::string_view country, bool sepa) {
  IbanVerdict v = check_iban_rules(iban, bic, country, sepa);
  if (v.kind != IbanVerdict::kAskLibrary) return v.kind == IbanVerdict::kTrue;
  return ask_bank_data([&](BankData& library) { return library.check_iban(v.iban); },
                       [&] { return iban_mod97_ok(v.iban); });
}

IbanTuple parse_iban(std::string_view iban_in) {
  std::string iban = upper(iban_in);
  const Format* format = find_format(std::string_view(iban).substr(0, 2));
  if (format == nullptr) throw ValueError("invalid country code in iban");
  std::optional<IbanParts> parts = format->match(iban);
  if (!parts) throw ValueError("invalid iban");
  return {std::string(parts->country), std::string(parts->check_digits), std::string(parts->bankcode),
          std::string(parts->account)};
}

}  // namespace kestrum::iban
