// The optional German bank-data library as the IBAN checks see it. The core
// knows only this interface; the Python module installs the implementation
// that calls the outside library when that library can be loaded.
#pragma once
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/errors.hpp"

namespace kestrum::iban {

// The library's own "cannot answer" error (no BIC for an IBAN, unknown bank
// code). It carries the library's original exception so that a caller who
// passes it on re-raises exactly what the library raised.
class KESTRUM_API BankDataError : public Error {
 public:
  BankDataError(const std::string& what, std::exception_ptr original);
  ~BankDataError() override;
  const std::exception_ptr& original() const { return original_; }

 private:
  std::exception_ptr original_;
};

// The library is not there: a call reached it after it was unloaded as the
// process ends, or a look-up that needs it found none loaded. Its message is
// the one a caller without the library gets; an enclosing ask_bank_data
// answers as without the library.
class KESTRUM_API BankDataGone : public RuntimeError {
 public:
  BankDataGone();
  ~BankDataGone() override;
};

// Reachability of a bank in the SEPA clearing directory, per scheme.
struct Routing {
  bool sct = false, sdd = false, cor1 = false, b2b = false;
  // scheme: "SCT", "SDD", "COR1" or "B2B" in any case; other names are unreachable.
  bool reaches(std::string_view scheme) const;
};

class KESTRUM_API BankData {
 public:
  virtual ~BankData();
  // Printable version of the library.
  virtual std::string version() = 0;
  // BIC (11 characters) of a German IBAN; BankDataError when there is none.
  virtual std::string get_bic(const std::string& iban) = 0;
  // The library's own IBAN test (all countries).
  virtual bool check_iban(const std::string& iban) = 0;
  // German IBAN and BIC from bank code and account number.
  virtual std::pair<std::string, std::string> create_iban(const std::string& bankcode, const std::string& account) = 0;
  // Routing of a BIC; nullopt when the directory does not list it.
  virtual std::optional<Routing> scl_get_routing(const std::string& bic) = 0;
  // Bank name of a BIC listed in the clearing directory.
  virtual std::string scl_get_bankname(const std::string& bic) = 0;
  // Bank name of a German bank code.
  virtual std::string get_name(const std::string& bankcode) = 0;
};

// The library's C code reads a text up to its first NUL, and for some
// malformed texts beyond it, into bytes that are not the text's: its answer
// then hangs on whatever lies there, or it writes past a buffer of its own.
// The functions below take the bytes handed to one of the package's functions
// (an ASCII text as its characters), follow that function's way to its C
// code, and tell which part of the text would lead there. Texts the package
// refuses before its C code are left to it, so that they keep its answers.

// Why the library's IBAN generation must not be handed a bank code and
// account number: that code looks for a digit past the end of a text that
// holds none, the text ending at its first NUL there; and it skips a leading
// "@", "+" or "!" of the bank code, then reads 8 bytes from there, past the
// end when two or more were skipped. Lengths the package refuses before its
// C code (a bank code of other than 8, an account number of other than 1 to
// 10 bytes) are left to it.
enum class GenerationFault { kNone, kBankCode, kAccount };
KESTRUM_API GenerationFault iban_generation_fault(std::string_view bankcode, std::string_view account);

// Why the library's get_bic must not be handed `text`. The package looks an
// all-digit text up as a bank code, whose C code reads 9 bytes. Any other
// text is an IBAN: the C code copies its letters and digits into a buffer of
// 64 bytes, refuses a copy that does not begin with DE (in any case) or is
// not 22 long, and then collects 8 digits of bank code and 10 of account
// number from the fifth character on, reading past the end when there are
// letters among them.
//
// A bank code of 8 digits it knows is no text to hand it either: that look-up
// also checks the bank's IBAN rule on an account number of 10 zeros that its
// C code leaves without an end, and for some rules reads on into memory never
// set. The check only decides a return code, which the package drops when
// there is a BIC; asked without it, the library answers the same BIC.
struct BicLookupFault {
  enum Kind {
    kNone,
    kShortBankCode,  // fewer than 8 digits
    kForeign,        // more than 63 letters and digits, not beginning with DE
    kLength,         // more than 63 letters and digits, beginning with DE
    kBankCode,       // a letter among the 5th to 12th of 22
    kAccount,        // a letter among the 13th to 22nd of 22 only
  } kind = kNone;
  // kAccount: the 8 digits, which the library looks up first (a bank code
  // it does not know gets its error whatever the account).
  std::string bankcode;
};
KESTRUM_API BicLookupFault bic_lookup_fault(std::string_view text);

// Whether the library's IBAN test must not be handed `text`: its C code
// copies the letters and digits into a buffer of 64 bytes and reads the
// first 4 of them (a text that begins with NUL it refuses before).
KESTRUM_API bool iban_test_fault(std::string_view text);

// Whether the library's bank name look-up must not be handed `text`: the
// package takes the 5th to 12th byte of a text that begins with "DE", and
// the C code skips leading blanks and tabs and reads 9 bytes from there.
KESTRUM_API bool bank_name_fault(std::string_view text);

// Why the library's clearing directory must not be handed `text`. The
// package looks an all-digit text up as a bank code first (get_bic, whose
// BICs the library keeps 11 characters long). The C code copies a BIC,
// after a leading "!", into a buffer of 12 bytes and reads its 9th byte
// before anything else. The directory lists BICs of 8 and 11 characters.
enum class DirectoryFault {
  kNone,
  kShortBankCode,  // fewer than 8 digits
  kBankCode,       // 8 digits or more: the bank's BIC is asked without the IBAN rule (BicLookupFault)
  kShortBic,       // a BIC of fewer than 8 characters: never listed
  kLongBic,        // a BIC of more than 11: see directory_wildcard_query
};
KESTRUM_API DirectoryFault directory_fault(std::string_view text);

// For kLongBic: a text the directory answers exactly as it answers `text`
// but for the overrun. A BIC of more than 11 characters is never listed, so
// the directory goes on to the 8 characters it begins with (the wildcard of
// a bank's branches); it does the same for those 8 followed by one more.
KESTRUM_API std::string directory_wildcard_query(std::string_view text);

// Installs the loaded library (not owned; nullptr: not loaded). Set by the
// module set-up of kestrum.iban, and to nullptr when the library is
// unloaded as the process ends.
KESTRUM_API void set_bank_data(BankData* library);

// The loaded library, or nullptr.
KESTRUM_API BankData* bank_data();

// Whether the library is loaded: the one answer for every check that is on
// only with it (the routing checks of payment files and mandate stores).
KESTRUM_API bool bank_data_loaded();

// The answer of the loaded library, ask(library); without one, the answer
// of a process that never had it, without(). A library unloaded during the
// call (BankDataGone) counts as none: the process may end in the middle of
// a look-up, and its caller must not get an error that neither a process
// with the library nor one without it gives.
template <class Ask, class Without>
std::invoke_result_t<Ask, BankData&> ask_bank_data(Ask&& ask, Without&& without) {
  BankData* library = bank_data();
  if (library == nullptr) return std::forward<Without>(without)();
  try {
    return std::forward<Ask>(ask)(*library);
  } catch (const BankDataGone&) {
    return std::forward<Without>(without)();
  }
}

// ask_bank_data for the look-ups that need the library: without it,
// BankDataGone ("kontocheck library not loaded").
template <class Ask>
std::invoke_result_t<Ask, BankData&> ask_bank_data(Ask&& ask) {
  return ask_bank_data(std::forward<Ask>(ask), []() -> std::invoke_result_t<Ask, BankData&> { throw BankDataGone(); });
}

}  // namespace kestrum::iban
