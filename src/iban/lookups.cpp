// The German look-ups, answered by the bank-data library.
#include "iban/bank_data.hpp"
#include "iban/checks.hpp"
#include "iban/text.hpp"

namespace kestrum::iban {

std::pair<std::string, std::string> create_iban(const std::string& bankcode, const std::string& account) {
  // Neither argument is normalised: the library decides what it accepts.
  return ask_bank_data([&](BankData& library) { return library.create_iban(bankcode, account); });
}

std::string get_bic_query(std::string_view iban) {
  std::string up = upper(iban);
  if (!up.starts_with("DE")) throw ValueError("german iban required");
  return up;
}

std::string get_bic(std::string_view iban) {
  return ask_bank_data([&](BankData& library) { return library.get_bic(get_bic_query(iban)); });
}

BanknameQuery get_bankname_query(std::string_view text) {
  // Up to 11 characters it is a BIC, passed to the directory as given.
  if (char_count(text) <= 11) return {true, std::string(text)};
  std::string up = upper(text);
  if (!up.starts_with("DE")) throw ValueError("german iban required");
  return {false, std::get<2>(parse_iban(up))};
}

std::string get_bankname(std::string_view iban_or_bic) {
  return ask_bank_data([&](BankData& library) {
    BanknameQuery q = get_bankname_query(iban_or_bic);
    return q.by_bic ? library.scl_get_bankname(q.key) : library.get_name(q.key);
  });
}

}  // namespace kestrum::iban
