// The KNE master-data record of a debtor or creditor.
#pragma once
#include <string>
#include <vector>

#include "datev/record.hpp"

namespace kestrum::datev {

// The 20 field sets in output order, empty for absent fields. KeyError for a
// missing `account` or `name1`.
std::vector<std::string> master_data_sets(const Record& record);

}  // namespace kestrum::datev
