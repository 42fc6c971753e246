// Filling a mandate form text: its sixteen "{FIELD}" placeholders.
#pragma once
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::sepa::form {

using Fields = std::vector<std::pair<std::string_view, std::string>>;

// Replaces each "{NAME}" whose NAME is a field by its value, in one pass:
// values are inserted verbatim and never searched again.
std::string fill(std::string_view text, const Fields& fields);

}  // namespace kestrum::sepa::form
