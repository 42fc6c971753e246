// The German look-ups, answered by the bank-data library.
#include "iban/bank_data.hpp"
#include "iban/checks.hpp"
#include "iban/text.hpp"

namespace kestrum::iban {

std::pair<std::string, std::string> create_iban(const std::string& bankcode, const std::string& account) {
  // Neither argument is normalised: the library decides what it accepts.
  return require_bank_data().create_iban(bankcode, account);
}

std::string get_bic_query(std::string_view iban) {
  require_bank_data();
  std::string up = upper(iban);
  if (!up.starts_with("DE")) throw ValueError("german iban required");
  return up;
}

std::string get_bic(std::string_view iban) { return require_bank_data().get_bic(get_bic_query(iban)); }

BanknameQuery get_bankname_query(std::string_view text) {
  require_bank_data();
  // Up to 11 characters it is a BIC, passed to the directory as given.
  if (char_count(text) <= 11) return {true, std::string(text)};
  std::string up = upper(text);
  if (!up.starts_with("DE")) throw ValueError("german iban required");
  return {false, std::get<2>(parse_iban(up))};
}

std::string get_bankname(std::string_view iban_or_bic) {
  BanknameQuery q = get_bankname_query(iban_or_bic);
  BankData& library = require_bank_data();
  return q.by_bic ? library.scl_get_bankname(q.key) : library.get_name(q.key);
}

}  // namespace kestrum::iban
