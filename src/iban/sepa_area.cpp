#include "iban/sepa_area.hpp"

#include <algorithm>
#include <array>

namespace kestrum::iban {

namespace {

// AX, GF, GP, MQ, RE, YT, BL, MF and PM have no IBAN format of their own:
// their accounts carry FI or FR IBANs.
constexpr std::array<std::string_view, 44> kSepaCountries = {
    "AT", "BE", "BG", "CH", "CY", "CZ", "DE", "DK", "EE", "ES", "FI", "AX", "FR", "GF", "GP",
    "MQ", "RE", "YT", "BL", "MF", "PM", "GB", "GI", "GR", "HR", "HU", "IE", "IS", "IT", "LI",
    "LT", "LU", "LV", "MC", "MT", "NL", "NO", "PL", "PT", "RO", "SE", "SI", "SK", "SM"};

// JE and GG are listed for FR as well as for GB.
constexpr std::array<std::string_view, 15> kFrTerritories = {"FR", "GF", "GP", "MQ", "RE", "PF", "TF", "YT",
                                                             "NC", "BL", "MF", "PM", "WF", "JE", "GG"};
constexpr std::array<std::string_view, 3> kGbTerritories = {"GB", "JE", "GG"};
constexpr std::array<std::string_view, 2> kFiTerritories = {"FI", "AX"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

bool in_sepa_area(std::string_view country) { return contains(kSepaCountries, country); }

bool country_fits(std::string_view iban, std::string_view country) {
  if (iban.starts_with("FR")) return contains(kFrTerritories, country);
  if (iban.starts_with("GB")) return contains(kGbTerritories, country);
  if (iban.starts_with("FI")) return contains(kFiTerritories, country);
  return iban.starts_with(country);
}

}  // namespace kestrum::iban
