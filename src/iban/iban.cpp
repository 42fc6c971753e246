// check_iban and parse_iban.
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
  BankData* library = bank_data();
  bool asked = false;
  if (library != nullptr && iban.starts_with("DE")) {
    // The bank's own BIC decides; check_bic is not asked on this path.
    try {
      if (library->get_bic(iban) != padded_bic(bic)) return false;
      asked = true;
    } catch (const BankDataError&) {
      return false;
    } catch (const BankDataGone&) {}  // unloaded meanwhile: answered as without it
  }
  if (!asked && !check_bic(bic, country)) return false;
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
  if (bank_data() != nullptr) return {IbanVerdict::kAskLibrary, std::move(iban)};
  return {iban_mod97_ok(iban) ? IbanVerdict::kTrue : IbanVerdict::kFalse, {}};
}

bool check_iban(std::string_view iban, std::string_view bic, std::string_view country, bool sepa) {
  IbanVerdict v = check_iban_rules(iban, bic, country, sepa);
  if (v.kind == IbanVerdict::kAskLibrary) return require_bank_data().check_iban(v.iban);
  return v.kind == IbanVerdict::kTrue;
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
