// The BBAN formats of the IBAN countries, compiled once into matchers of the
// whole IBAN: country code, check digits, bank code, account number.
#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "core/errors.hpp"

namespace kestrum::iban {

// One row of the format table: country code and BBAN format text, e.g.
// {"DE", "(n{8})(n{10})"}.
struct FormatRow {
  const char* country;
  const char* bban;
};

// The table rows in their defined order.
KESTRUM_API const std::vector<FormatRow>& format_rows();

// The four parts of a matched IBAN (views into the matched text).
struct IbanParts {
  std::string_view country, check_digits, bankcode, account;
};

class KESTRUM_API Format {
 public:
  explicit Format(const FormatRow& row);  // throws std::invalid_argument on a bad format text
  std::string_view country() const { return country_; }
  size_t length() const { return length_; }  // of the whole IBAN
  // Matches the whole text (upper-case ASCII classes; one final line feed is
  // tolerated and belongs to no part).
  std::optional<IbanParts> match(std::string_view iban) const;

 private:
  enum Class : char { kDigit = 'n', kAlpha = 'a', kAlnum = 'c' };
  std::string_view country_;
  std::vector<Class> classes_;                                                  // one per BBAN position
  size_t bank_begin_ = 0, bank_end_ = 0, account_begin_ = 0, account_end_ = 0;  // BBAN offsets
  size_t length_ = 0;
};

// The compiled format of a country code (first two characters of an IBAN),
// or nullptr when the table has no row for it.
KESTRUM_API const Format* find_format(std::string_view country);

}  // namespace kestrum::iban
