#include "sepa/model/checks.hpp"

#include <string>

#include "core/mod97.hpp"
#include "core/pytext.hpp"

namespace kestrum::sepa {

namespace {

// An identifier without a letter or digit to check is simply invalid.
bool mod97_valid(std::string_view upper) {
  Mod97 m;
  m.feed(upper);
  return m.remainder() == 1;
}

// The rotation of a checked identifier: characters from `rest` on, then the
// first four (country or "RF" and the check digits).
std::string rotate(std::string_view upper, size_t rest) {
  return std::string(pytext::char_slice(upper, rest, std::string_view::npos)) +
         std::string(pytext::char_slice(upper, 0, 4));
}

}  // namespace

bool check_creditor_id(std::string_view cid, std::optional<std::string_view> country) {
  size_t n = pytext::char_count(cid);
  if (n < 8 || n > 35) return false;
  std::string upper = pytext::upper(cid);
  if (country && !country->empty() && !upper.starts_with(*country)) return false;
  // Positions 5-7 (the creditor business code) are outside the check.
  return mod97_valid(rotate(upper, 7));
}

bool check_structured_reference(std::string_view sref) {
  std::string upper = pytext::upper(sref);
  if (pytext::char_count(upper) < 5) return false;
  return mod97_valid(rotate(upper, 4));
}

bool check_creditor_reference(std::string_view cref) {
  // Most texts are no reference: when the first two bytes are ASCII they
  // upper-case on their own, and anything but "RF" there decides without
  // upper-casing the whole text.
  if (cref.size() >= 2 && static_cast<unsigned char>(cref[0]) < 0x80 && static_cast<unsigned char>(cref[1]) < 0x80 &&
      ((cref[0] != 'R' && cref[0] != 'r') || (cref[1] != 'F' && cref[1] != 'f')))
    return false;
  std::string upper = pytext::upper(cref);
  if (!upper.starts_with("RF") || pytext::char_count(upper) > 25) return false;
  return check_structured_reference(upper);
}

}  // namespace kestrum::sepa
