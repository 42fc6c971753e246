/*
 * Fixed-point formatting through std::to_chars, which ignores the locale; num and num3 differ only
 * in precision.
 */
#include "pdf/number.hpp"

#include <charconv>

namespace kestrum::pdf {
namespace {

std::string fixed(double value, int precision) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, precision);
  std::string s(buf, res.ptr);
  // For example, -0.001 at two places prints "-0.00", which leaves only '-', '0' and '.'
  // characters.
  if (s[0] == '-' && s.find_first_not_of("-0.") == std::string::npos) s.erase(0, 1);  // no "-0.00"
  return s;
}

}  // namespace

std::string num(double value) { return fixed(value, 2); }
std::string num3(double value) { return fixed(value, 3); }

}  // namespace kestrum::pdf
