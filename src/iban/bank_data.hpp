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

// Why the library's IBAN generation must not be handed a bank code and
// account number (the bytes its C code gets): that code looks for a digit
// past the end of a text that holds none, the text ending at its first NUL
// there. Lengths the package refuses before its C code (a bank code of other
// than 8, an account number of other than 1 to 10 bytes) are left to it, so
// that they keep its answers.
enum class GenerationFault { kNone, kBankCode, kAccount };
KESTRUM_API GenerationFault iban_generation_fault(std::string_view bankcode, std::string_view account);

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
