// The mandate store of one creditor: a directory holding one PDF per mandate
// (found by get_pdf_path) and the counter file ".sepa" (creditor id,
// reference prefix, zero-filled counter) from which new references are drawn.
//
// A store object holds no open file and no lock; any number of them, in any
// number of processes, may work on one directory. Every change of a stored
// mandate reads, changes and writes its record under the PDF's LockFile and
// replaces the file by renaming a complete new one over it.
#pragma once
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/datetime.hpp"
#include "core/errors.hpp"

namespace kestrum::sepa {

class Account;
class Mandate;

// A date argument: none, ISO 8601 text (read with parse_iso8601), a date or
// a date-time. utc_offset ("+HH:MM") belongs to an aware date-time.
struct DateArg {
  std::variant<std::monostate, std::string, Date, DateTime> value;
  std::string utc_offset;
};

struct NewMandate {
  std::optional<std::string> mref;       // none: drawn from the counter
  std::optional<std::string> signature;  // the account holder's name: signed today
  bool recurrent = true;
  bool b2b = false;
  std::optional<std::string> lang;  // none or "": from the debtor's IBAN
};

class KESTRUM_API MandateManager {
 public:
  // Opens the store at path, creating the directory and its counter file
  // when nothing exists there.
  MandateManager(const std::string& path, std::shared_ptr<Account> account);

  const std::string& path() const { return path_; }
  const std::shared_ptr<Account>& account() const { return account_; }
  // The routing check of new mandates is on while the caller's flag is and
  // the bank-data library is loaded: a store made before the library was
  // unloaded, as the process ends, answers as one made after.
  bool scl_check() const;
  // RuntimeError "kontocheck library not loaded" for true without it.
  void set_scl_check(bool value);

  // get_mandate is read_mandate, then check_creditor. The mandate's
  // accounts are made as Account's constructor makes them (German ones look
  // their BIC up in the bank data, whose answers may come from the
  // program's code); only the check reads the store's account.
  std::shared_ptr<Mandate> read_mandate(std::string_view mref) const;
  // RuntimeError "creditor-id mismatch" for a mandate of another creditor.
  void check_creditor(const Mandate& mandate) const;
  std::shared_ptr<Mandate> get_mandate(std::string_view mref) const;
  std::shared_ptr<Account> get_account(std::string_view mref) const;
  // The PDF without its mandate info line; also written to save_as unless
  // that is empty.
  std::string get_pdf(std::string_view mref, const std::string& save_as = "") const;
  [[noreturn]] void archive_mandates(const std::string& zipfile) const;

  // What issuing a mandate asks outside the store: the routing check of the
  // debtor's bank (its error raised here, first, as ever) and the form text
  // of the module's tables, whose answers may come from the program's code.
  // So they are asked before the store and the accounts are read under the
  // lock of shared objects, where no such code may run. The form text's
  // error is raised where the issue needs the text, after the reference's
  // checks.
  struct IssueChecked {
    std::string form_text;
    std::exception_ptr form_error;
  };
  IssueChecked check_issue(const Account& debtor, const NewMandate& request) const;
  // Returns the mandate reference.
  std::string add_mandate(const Account& debtor, const NewMandate& request, const IssueChecked& checked);
  std::string add_mandate(const Account& debtor, const NewMandate& request) {
    return add_mandate(debtor, request, check_issue(debtor, request));
  }
  // Returns the reference, upper-cased. Without mref an image's bar code
  // gives it.
  std::string sign_mandate(const std::string& document, std::optional<std::string> mref, const DateArg& signed_on);
  void update_mandate(std::string_view mref, const DateArg& executed, std::optional<bool> closed);

 private:
  // get_pdf_path under the root, checked to stay there.
  std::string pdf_path(std::string_view mref) const;
  // pdf_path, which must be a regular file: ValueError "mandate '%s' does
  // not exist" otherwise.
  std::string stored_pdf_path(std::string_view mref) const;
  // The next reference from the counter file, under its lock.
  std::string next_reference() const;

  std::string path_, cfg_file_;
  std::shared_ptr<Account> account_;
  bool scl_check_ = false;
};

}  // namespace kestrum::sepa
