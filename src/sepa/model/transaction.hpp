// SEPATransaction: the record of one payment order line (payment files) or
// statement booking (camt reader). Only the library creates records; callers
// get them read-only.
//
// Creating a record (payments, camt):
//   auto t = std::make_shared<sepa::Transaction>();
//   t->iban = "DE...";  t->amount = ...;  ...
//   t->check();  // the record must carry an amount
// Fields are plain public members and are stored unchanged. The camt reader
// may still complete a record after creating it (batch flag, camt reference,
// missing fields from a camt.054 record) before it hands it out; use
// fill_missing() for the latter.
//
// Creation keywords (the `_txbase` defaults of the camt reader) map to fields
// through Transaction::field(): "amount" and "_amount" name the same field,
// "__iter_batch" the batch iterator; any other name raises AttributeError
// "SEPATransaction has no attribute '%s'".
//
// Handing a record to Python: see src/modules/sepa/transaction.hpp
// (sepa_module::to_python(std::shared_ptr<Transaction>)); the Python object
// shares the core record, so nothing is copied.
#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/datetime.hpp"
#include "core/errors.hpp"
#include "sepa/model/amount.hpp"

namespace kestrum::sepa {

class Account;  // sepa/model/account.hpp

class Transaction;
using TransactionPtr = std::shared_ptr<Transaction>;

// One pass over the detail records of a batch: each call yields the next
// record, built afresh, and nullptr at the end.
using BatchPass = std::function<TransactionPtr()>;

// The detail records of a batch booking, read lazily. start() begins a new,
// independent pass; count is the number of transaction details, known without
// reading them. Shared (and copied from a camt.054 record) by pointer.
struct BatchIterator {
  std::size_t count = 0;
  std::function<BatchPass()> start;
};

using OptText = std::optional<std::string>;
using TextPair = std::pair<OptText, OptText>;
// A plain text, or for German banks (SWIFTCODE, GVC, PRIMANOTA, TEXTKEY).
using Classification = std::variant<std::monostate, std::string, std::array<OptText, 4>>;

// The 29 fields in the order creation sets their defaults.
enum class Field : int {
  id,
  account,
  bank_reference,
  iban,
  bic,
  name,
  country,
  address,
  ultimate_name,
  originator_id,
  amount,
  purpose,
  date,
  valuta,
  msgid,
  kref,
  eref,
  mref,
  purpose_code,
  cheque,
  status,
  reversal,
  info,
  classification,
  return_info,
  camt_reference,
  local_ultimate_name,
  batch,
  iter_batch
};
inline constexpr int kFieldCount = 29;

class KESTRUM_API Transaction {
 public:
  OptText id;                        // transaction id (payments) or instruction id (camt)
  std::shared_ptr<Account> account;  // remote account; camt: built by get_account()
  OptText bank_reference;
  OptText iban;
  OptText bic;
  OptText name;
  OptText country;
  std::vector<OptText> address;  // address lines; none for an empty one
  OptText ultimate_name;
  OptText originator_id;
  std::optional<Amount> amount;      // every finished record has one; debits negative
  std::vector<std::string> purpose;  // purpose lines
  std::optional<Date> date;          // booking date or due date
  std::optional<Date> valuta;
  OptText msgid;
  OptText kref;
  OptText eref;
  OptText mref;
  OptText purpose_code;
  OptText cheque;
  OptText status;  // "INFO", "PDNG" or "BOOK"
  std::optional<bool> reversal;
  OptText info;
  Classification classification;
  std::optional<TextPair> return_info;     // (return code, reason)
  std::optional<TextPair> camt_reference;  // (message name id, message id)
  OptText local_ultimate_name;             // ultimate name of the ordering account
  bool batch = false;
  std::shared_ptr<const BatchIterator> iter_batch;

  // The field that a creation keyword sets; AttributeError
  // "SEPATransaction has no attribute '%s'" (the mapped name) otherwise.
  static Field field(std::string_view keyword);
  // The attribute name of a field ("_amount", "_SEPATransaction__iter_batch").
  static std::string_view attribute(Field f);

  // A finished record carries an amount; the library's creators always pass
  // one, so a missing amount is a programming error (std::logic_error).
  void check() const;

  // The remote party as an Account. Built once from iban/bic, name, country
  // and ultimate name, and kept only when building succeeded; the account of
  // a payment-file record is returned as given.
  std::shared_ptr<Account> get_account();

  // Length of a batch record: the stored count; 0 without batch iterator.
  std::size_t size() const { return iter_batch ? iter_batch->count : 0; }
  // A new pass over the detail records; an empty pass without batch iterator.
  BatchPass details() const;

  // Takes every field of `other` that is unset here (none; the empty tuples
  // of address and purpose count as set), and the batch iterator in any case.
  void fill_missing(const Transaction& other);
};

}  // namespace kestrum::sepa
