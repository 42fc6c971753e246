// The bank-data library of the core, answered by the Python package
// `kontocheck`. Every call into the package goes through this class.
//
// The package's C library is not safe from several threads, and its Python
// functions give the GIL up around their ctypes calls: so the calls take
// turns, one at a time in the process. The package frees its tables from a
// Python exit handler. The module's own handler, which runs before it, marks
// the package as gone, unsets the core's bank data and the module's
// kontocheck_version, and waits (bounded) until no call is inside; it does
// not keep the turn: exit handlers that run later may still wait for threads
// that look something up, so no call waits for good, and every call from
// then on answers as a process without the package does (ask_bank_data).
#pragma once
#include <pybind11/pybind11.h>

#include <atomic>
#include <mutex>

#include "core/fork_checked_mutex.hpp"
#include "iban/bank_data.hpp"
#include "modules/common/caller_object.hpp"

namespace kestrum::py_api {
namespace py = pybind11;

class Kontocheck final : public kestrum::iban::BankData {
 public:
  explicit Kontocheck(py::module_ library);

  // get_version() as the library returned it.
  const CallerObject& version_object() const { return version_object_; }

  // The package's answers as it gives them, for callers that pass them on.
  // A text its C code would read or write past (iban/bank_data.hpp) gets
  // the package's own answer without reaching that code.
  CallerObject raw_get_bic(const std::string& iban);
  CallerObject raw_check_iban(const std::string& iban);
  CallerObject raw_create_iban(const CallerObject& bankcode, const CallerObject& account);
  CallerObject raw_scl_get_bankname(const CallerObject& bic);
  CallerObject raw_get_name(const std::string& bankcode);

  std::string version() override;
  std::string get_bic(const std::string& iban) override;
  bool check_iban(const std::string& iban) override;
  std::pair<std::string, std::string> create_iban(const std::string& bankcode, const std::string& account) override;
  std::optional<kestrum::iban::Routing> scl_get_routing(const std::string& bic) override;
  std::string scl_get_bankname(const std::string& bic) override;
  std::string get_name(const std::string& bankcode) override;

  // Python's exit handler: lets no call in from now on, on any thread, sets
  // `module`'s kontocheck_version to None, and waits (bounded) until no call
  // is inside the package.
  void close_at_exit(const CallerObject& module);

  // Hooks of os.fork(): the turn is held across the fork, so that no other
  // thread is inside the package then. In the child, which has only the
  // thread that forked, a call cut off halfway would leave the library
  // broken. The fork waits for the call inside, not for later ones. (A
  // fork() without these hooks, that cut a call off, leaves a child whose
  // calls refuse.)
  void hold_for_fork();
  void release_after_fork();

  // Reads the version and loads bank-data set 2, warning when it has
  // expired.
  void load();

 private:
  // The package's function `name` called with `args`, in its turn; a dotted
  // name reaches through the module's attributes ("libkontocheck.lut_bic":
  // a function of its C library). BankDataGone once the package has cleaned
  // up.
  template <class... Args>
  CallerObject call(const char* name, Args&&... args);
  // Raises the package's own error with the named code.
  [[noreturn]] void raise_library_error(const char* code);
  // What to ask the package's clearing directory for the BIC bytes `bic`:
  // `bic`, or a text it answers alike (iban::DirectoryFault); nothing for a
  // BIC it never lists.
  std::optional<std::string> directory_query(const std::string& bic);
  // The BIC the package's get_bic gives the bank code `bankcode` (8 digits
  // or more), asked from set memory (iban::BicLookupFault).
  CallerObject bank_code_bic(const std::string& bankcode);

  // The package's module, its functions and what they return are Python
  // code of the package's (or of whoever replaced them).
  CallerObject library_;
  CallerObject error_;  // kontocheck.KontoCheckError
  CallerObject version_object_;
  std::string version_;
  // Taken again at once by its holder: the thread in a call may come back in
  // Python code it runs there (a signal handler, a finalizer), never inside
  // the C library.
  ForkCheckedMutex turn_;
  // Read in the turn: a call that finds it set never enters the package,
  // also one that found the core's bank data loaded before the clean-up.
  std::atomic<bool> gone_{false};
};

// Loads the package when it can be imported, as the module set-up of
// `module` does: version, bank-data set 2, the expiry warning. Returns
// nullptr (after the "kontocheck not available" record) when the import
// raises ImportError, and (after a warning that names the release needed)
// for a release older than the look-ups need; every other failure
// propagates.
Kontocheck* load_kontocheck(py::module_ module);

// Splits a library answer that must be a pair, as Python's unpacking would.
std::pair<CallerObject, CallerObject> unpack_pair(const CallerObject& value);

}  // namespace kestrum::py_api
