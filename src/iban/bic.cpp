// check_bic: the BIC pattern, branch and location rules, the country and the
// optional reachability in the SEPA clearing directory.
#include "iban/bank_data.hpp"
#include "iban/checks.hpp"
#include "iban/text.hpp"

namespace kestrum::iban {

namespace {

bool alnum(char c) { return upper_letter(c) || digit(c); }

// ^([A-Z]{4})([A-Z]{2})([A-Z0-9]{2})([A-Z0-9]{3})?$ where the end anchor
// also matches before one final line feed.
bool bic_pattern(std::string_view bic) {
  if (!bic.empty() && bic.back() == '\n') bic.remove_suffix(1);
  if (bic.size() != 8 && bic.size() != 11) return false;
  for (size_t i = 0; i < bic.size(); ++i) {
    if (i < 6 ? !upper_letter(bic[i]) : !alnum(bic[i])) return false;
  }
  return true;
}

// The directory test; true when it passes.
bool listed(const std::string& bic, const Scl& scl) {
  std::optional<Routing> routing = ask_bank_data([&](BankData& library) { return library.scl_get_routing(bic); });
  if (!routing) return false;
  if (const auto* scheme = std::get_if<std::string>(&scl)) return routing->reaches(*scheme);
  return true;
}

}  // namespace

bool check_bic(std::string_view bic_in, std::string_view country, const Scl& scl) {
  if (bic_in.empty()) return false;
  std::string bic = upper(bic_in);
  bool scl_set = std::holds_alternative<std::string>(scl) || std::get<bool>(scl);
  // The directory is asked before any format test, also for a malformed BIC.
  if (scl_set && !listed(bic, scl)) return false;
  if (!bic_pattern(bic)) return false;
  // A branch code that begins with X must be XXX.
  if (bic.size() == 11 && bic[8] == 'X' && !bic.ends_with("XXX")) return false;
  // Location codes beginning with 0 or 1, or ending in 0 or O, are refused.
  if (bic[6] == '0' || bic[6] == '1' || bic[7] == '0' || bic[7] == 'O') return false;
  if (!country.empty() && bic.substr(4, 2) != upper(country)) return false;
  return true;
}

bool routing_allows(std::string_view bic, const std::string& scheme) {
  // Unloaded during the directory's look-up counts as never loaded.
  return ask_bank_data([&](BankData&) { return check_bic(bic, {}, scheme); }, [] { return true; });
}

}  // namespace kestrum::iban
