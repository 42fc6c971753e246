// Numbers in PDF syntax, independent of the process locale (a decimal comma
// would break the file).
#pragma once
#include <string>

namespace kestrum::pdf {

// Points per millimetre: user space of the pages is in millimetres.
inline constexpr double kScale = 72.0 / 25.4;

std::string num(double value);   // two decimals: "12.35", "-0.50"
std::string num3(double value);  // three decimals, for colour components

}  // namespace kestrum::pdf
