// IBAN and BIC checks and the German bank look-ups.
//
// Texts are UTF-8. An empty optional text stands for "not given" (None) as
// well as for the empty text: the rules treat both alike.
#pragma once
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "core/errors.hpp"
#include "core/mod97.hpp"

namespace kestrum::iban {

// The clearing-directory test of check_bic: false (off), true (listed at
// all) or a scheme name "SCT", "SDD", "COR1", "B2B" (listed and reachable).
using Scl = std::variant<bool, std::string>;

KESTRUM_API bool check_bic(std::string_view bic, std::string_view country = {}, const Scl& scl = false);

// The routing check of payment files and mandate stores: check_bic of `bic`
// for `scheme` while the bank-data library is loaded; true without it, as
// the check is off then.
KESTRUM_API bool routing_allows(std::string_view bic, const std::string& scheme);

// The full IBAN check; with the bank-data library loaded its answer decides.
KESTRUM_API bool check_iban(std::string_view iban, std::string_view bic = {}, std::string_view country = {},
                            bool sepa = false);

// check_iban up to its final test, for callers that pass the library's own
// answer on unchanged: kAskLibrary means the result is the library's IBAN
// test of `iban` (upper-cased), asked through ask_bank_data, and without the
// library its check digits (iban_mod97_ok).
struct IbanVerdict {
  enum Kind { kFalse, kTrue, kAskLibrary } kind;
  std::string iban;
};
KESTRUM_API IbanVerdict check_iban_rules(std::string_view iban, std::string_view bic = {},
                                         std::string_view country = {}, bool sepa = false);

// True when the IBAN's check digits are right: the text from its 5th
// character followed by its first four characters leaves the remainder 1.
inline bool iban_mod97_ok(std::string_view iban) {
  if (iban.size() < 4) return false;
  Mod97 m;
  m.feed(iban.substr(4));
  m.feed(iban.substr(0, 4));
  return m.remainder() == 1;
}

// (country code, check digits, bank code, account number); ValueError
// "invalid country code in iban" or "invalid iban".
using IbanTuple = std::tuple<std::string, std::string, std::string, std::string>;
KESTRUM_API IbanTuple parse_iban(std::string_view iban);

// German look-ups through the bank-data library; RuntimeError "kontocheck
// library not loaded" (BankDataGone) without it. Errors of the library pass
// through.
KESTRUM_API std::pair<std::string, std::string> create_iban(const std::string& bankcode, const std::string& account);
KESTRUM_API std::string get_bic(std::string_view iban);
KESTRUM_API std::string get_bankname(std::string_view iban_or_bic);

// What the look-ups ask the library, after their own tests (for callers
// that make the library call themselves, inside ask_bank_data, and pass its
// result on unchanged).
KESTRUM_API std::string get_bic_query(std::string_view iban);  // the upper-cased German IBAN
struct BanknameQuery {
  bool by_bic;      // true: scl_get_bankname(key); false: get_name(key)
  std::string key;  // the BIC as given, or the 8-digit bank code
};
KESTRUM_API BanknameQuery get_bankname_query(std::string_view iban_or_bic);

}  // namespace kestrum::iban
