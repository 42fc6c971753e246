#include "iban/bank_data.hpp"

#include <atomic>
#include <string>

namespace kestrum::iban {

namespace {

std::atomic<BankData*> g_library{nullptr};

// A digit in what the C code reads: the text up to its first NUL.
bool holds_digit(std::string_view s) {
  s = s.substr(0, s.find('\0'));
  return s.find_first_of("0123456789") != std::string_view::npos;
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
  return GenerationFault::kNone;
}

void set_bank_data(BankData* library) { g_library = library; }

BankData* bank_data() { return g_library; }

bool bank_data_loaded() { return g_library != nullptr; }

}  // namespace kestrum::iban
