#include "iban/bank_data.hpp"

#include <algorithm>
#include <atomic>
#include <string>

namespace kestrum::iban {

namespace {

std::atomic<BankData*> g_library{nullptr};

bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The C library's isalnum in the "C" locale.
bool is_alnum(char c) { return is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// What the C code gets of a text: the bytes up to its first NUL.
std::string_view c_string(std::string_view s) { return s.substr(0, s.find('\0')); }

bool holds_digit(std::string_view s) { return c_string(s).find_first_of("0123456789") != std::string_view::npos; }

bool digits_only(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

// The package's test for a bank code (bytes.isdigit()): it holds no NUL.
bool package_bank_code(std::string_view s) { return !s.empty() && digits_only(s); }

// The letters and digits the IBAN functions copy into their 64-byte buffer.
std::string alnum_copy(std::string_view s) {
  std::string copy;
  for (char c : c_string(s))
    if (is_alnum(c)) copy += c;
  return copy;
}

bool starts_german(std::string_view s) {
  return s.size() >= 2 && (s[0] == 'D' || s[0] == 'd') && (s[1] == 'E' || s[1] == 'e');
}

constexpr size_t kCopyBuffer = 64;  // with its NUL

// The bank-code look-up (lut_index) reads 9 bytes after leading blanks and
// tabs: past the end of fewer than 8.
bool short_bank_code(std::string_view s) {
  s = c_string(s);
  s.remove_prefix(std::min(s.find_first_not_of(" \t"), s.size()));
  return s.size() < 8;
}

// The BIC the directory copies into its 12-byte buffer.
std::string_view directory_bic(std::string_view s) {
  s = c_string(s);
  if (!s.empty() && s[0] == '!') s.remove_prefix(1);
  return s;
}

}  // namespace

BankDataError::BankDataError(const std::string& what, std::exception_ptr original)
    : Error(what), original_(std::move(original)) {}
BankDataError::~BankDataError() = default;

BankDataGone::BankDataGone() : RuntimeError("kontocheck library not loaded") {}
BankDataGone::~BankDataGone() = default;

BankData::~BankData() = default;

bool Routing::reaches(std::string_view scheme) const {
  std::string s(scheme);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (s == "sct") return sct;
  if (s == "sdd") return sdd;
  if (s == "cor1") return cor1;
  if (s == "b2b") return b2b;
  return false;
}

GenerationFault iban_generation_fault(std::string_view bankcode, std::string_view account) {
  if (bankcode.size() != 8 || account.empty() || account.size() > 10) return GenerationFault::kNone;
  if (!holds_digit(bankcode)) return GenerationFault::kBankCode;
  if (!holds_digit(account)) return GenerationFault::kAccount;
  // Last, so that a pair whose account number holds no digit keeps the answer it had.
  if (bankcode.find_first_not_of("@+!") >= 2) return GenerationFault::kBankCode;
  return GenerationFault::kNone;
}

BicLookupFault bic_lookup_fault(std::string_view text) {
  if (package_bank_code(text))
    return {text.size() < 8 ? BicLookupFault::kShortBankCode : BicLookupFault::kNone, {}};
  std::string iban = alnum_copy(text);
  if (iban.size() >= kCopyBuffer) return {starts_german(iban) ? BicLookupFault::kLength : BicLookupFault::kForeign, {}};
  if (!starts_german(iban) || iban.size() != 22) return {};
  if (!digits_only(iban.substr(4, 8))) return {BicLookupFault::kBankCode, {}};
  if (!digits_only(iban.substr(12))) return {BicLookupFault::kAccount, iban.substr(4, 8)};
  return {};
}

bool iban_test_fault(std::string_view text) {
  if (c_string(text).empty()) return false;
  size_t n = alnum_copy(text).size();
  return n < 4 || n >= kCopyBuffer;
}

bool bank_name_fault(std::string_view text) {
  if (text.starts_with("DE")) text = text.substr(std::min<size_t>(4, text.size()), 8);
  return short_bank_code(text);
}

DirectoryFault directory_fault(std::string_view text) {
  if (package_bank_code(text)) return text.size() < 8 ? DirectoryFault::kShortBankCode : DirectoryFault::kBankCode;
  size_t n = directory_bic(text).size();
  if (n < 8) return DirectoryFault::kShortBic;
  if (n > 11) return DirectoryFault::kLongBic;
  return DirectoryFault::kNone;
}

std::string directory_wildcard_query(std::string_view text) {
  std::string_view bic = directory_bic(text);
  std::string query = bic.size() < c_string(text).size() ? "!" : "";
  // The ninth character is one no BIC holds, and no digit.
  return query.append(bic.substr(0, 8)).append("-");
}

void set_bank_data(BankData* library) { g_library = library; }

BankData* bank_data() { return g_library; }

bool bank_data_loaded() { return g_library != nullptr; }

}  // namespace kestrum::iban
