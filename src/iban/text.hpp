// Text helpers of the IBAN checks: the ASCII classes of the format patterns,
// and Python's upper-casing and character counting (core/pytext.hpp).
#pragma once
#include <string>
#include <string_view>

#include "core/pytext.hpp"

namespace kestrum::iban {

// The character classes of IBAN and BIC patterns: ASCII only.
inline bool upper_letter(char c) { return c >= 'A' && c <= 'Z'; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }

using pytext::char_count;
using pytext::char_slice;
using pytext::upper;

}  // namespace kestrum::iban
