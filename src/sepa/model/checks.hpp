// ISO 7064 MOD 97-10 checks of SEPA creditor identifiers, structured
// references and ISO 11649 "RF" creditor references. Texts are UTF-8; lengths
// count characters, blanks and punctuation included.
#pragma once
#include <optional>
#include <string_view>

#include "core/errors.hpp"

namespace kestrum::sepa {

// 8 to 35 characters; the upper-cased id must begin with `country` (compared
// as given) when one is given and not empty. An id without a single letter or
// digit to check (all blanks, say) is invalid.
KESTRUM_API bool check_creditor_id(std::string_view cid, std::optional<std::string_view> country = std::nullopt);

// Two letters, two check digits, then the reference: 5 characters or more.
KESTRUM_API bool check_structured_reference(std::string_view sref);

// "RF", two check digits, then the reference: 5 to 25 characters.
KESTRUM_API bool check_creditor_reference(std::string_view cref);

}  // namespace kestrum::sepa
