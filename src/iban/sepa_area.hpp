// The country context of an IBAN: the SEPA area and the territories whose
// accounts carry French, British or Finnish IBANs.
#pragma once
#include <string_view>

namespace kestrum::iban {

// Member of the SEPA area (exact, upper-case code).
bool in_sepa_area(std::string_view country);

// Whether an upper-case `country` fits the upper-cased `iban`: FR, GB and FI
// IBANs by their territory lists, every other IBAN by beginning with the
// whole country text.
bool country_fits(std::string_view iban, std::string_view country);

}  // namespace kestrum::iban
