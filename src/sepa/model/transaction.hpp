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
// Besides their members, the fields are listed once: in kTransactionFields
// (below the class), with attribute name, member, fill rule and Python
// property and its documentation. Creation keywords (the `_txbase` defaults of the camt
// reader) find their field there through Transaction::field(): "amount" and
// "_amount" name the same field, "__iter_batch" the batch iterator; any other
// name raises AttributeError "SEPATransaction has no attribute '%s'".
//
// Handing a record to Python: see src/modules/sepa/transaction.hpp
// (sepa_module::to_python(std::shared_ptr<Transaction>)); the Python object
// shares the core record, so nothing is copied.
#pragma once
#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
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

struct TransactionField;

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
  static const TransactionField& field(std::string_view keyword);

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
  // of address and purpose count as set), and the batch iterator in any
  // case: the fill rules of kTransactionFields.
  void fill_missing(const Transaction& other);
};

// How fill_missing treats a field.
enum class Fill {
  if_none,  // taken from the other record when none here
  never,    // kept: the empty tuple and false are values, not none
  always,   // taken in any case
};

// A field's member, one pointer type per kind of value.
using FieldMember =
    std::variant<OptText Transaction::*, std::shared_ptr<Account> Transaction::*, std::vector<OptText> Transaction::*,
                 std::vector<std::string> Transaction::*, std::optional<Amount> Transaction::*,
                 std::optional<Date> Transaction::*, std::optional<bool> Transaction::*, Classification Transaction::*,
                 std::optional<TextPair> Transaction::*, bool Transaction::*,
                 std::shared_ptr<const BatchIterator> Transaction::*>;

struct TransactionField {
  std::string_view attribute;  // "_amount", "_SEPATransaction__iter_batch"
  FieldMember member;
  Fill fill;
  const char* property;  // the read-only Python property, nullptr for none
  const char* doc;       // its documentation text
};

// The 29 fields in the order creation sets their defaults. A field's default
// is its member's empty value: none, the empty tuple (address, purpose),
// false (batch).
inline constexpr TransactionField kTransactionFields[] = {
    {"_id", &Transaction::id, Fill::if_none, nullptr, nullptr},            // read directly by the payment files
    {"_account", &Transaction::account, Fill::if_none, nullptr, nullptr},  // see get_account()
    {"_bank_reference", &Transaction::bank_reference, Fill::if_none, "bank_reference",
     "The bank reference, used to uniquely identify a transaction."},
    {"_iban", &Transaction::iban, Fill::if_none, "iban", "The IBAN of the remote account (IBAN)."},
    {"_bic", &Transaction::bic, Fill::if_none, "bic", "The BIC of the remote account (BIC)."},
    {"_name", &Transaction::name, Fill::if_none, "name", "The name of the remote account holder."},
    {"_country", &Transaction::country, Fill::if_none, "country", "The country of the remote account holder."},
    {"_address", &Transaction::address, Fill::never, "address",
     "A tuple which holds the address of the remote account holder."},
    {"_ultimate_name", &Transaction::ultimate_name, Fill::if_none, "ultimate_name",
     "The ultimate name of the remote account (ABWA/ABWE)."},
    {"_originator_id", &Transaction::originator_id, Fill::if_none, "originator_id",
     "The creditor or debtor id of the remote account (CRED/DEBT)."},
    {"_amount", &Transaction::amount, Fill::if_none, "amount",
     "The transaction amount of type :class:`Amount`. Debits are always signed negative."},
    {"_purpose", &Transaction::purpose, Fill::never, "purpose", "A tuple of the transaction purpose (SVWZ)."},
    {"_date", &Transaction::date, Fill::if_none, "date", "The booking date or appointed due date."},
    {"_valuta", &Transaction::valuta, Fill::if_none, "valuta", "The value date."},
    {"_msgid", &Transaction::msgid, Fill::if_none, "msgid", "The message id of the physical PAIN file."},
    {"_kref", &Transaction::kref, Fill::if_none, "kref", "The id of the logical PAIN file (KREF)."},
    {"_eref", &Transaction::eref, Fill::if_none, "eref", "The end-to-end reference (EREF)."},
    {"_mref", &Transaction::mref, Fill::if_none, "mref", "The mandate reference (MREF)."},
    {"_purpose_code", &Transaction::purpose_code, Fill::if_none, "purpose_code", "The external purpose code (PURP)."},
    {"_cheque", &Transaction::cheque, Fill::if_none, "cheque", "The cheque number."},
    {"_status", &Transaction::status, Fill::if_none, "status",
     "The transaction status. A value of INFO, PDNG or BOOK."},
    {"_reversal", &Transaction::reversal, Fill::if_none, "reversal", "The reversal indicator."},
    {"_info", &Transaction::info, Fill::if_none, "info", "The transaction information (BOOKINGTEXT)."},
    {"_classification", &Transaction::classification, Fill::if_none, "classification",
     "The transaction classification. For German banks it is a tuple in the form of "
     "(SWIFTCODE, GVC, PRIMANOTA, TEXTKEY), otherwise a plain string."},
    {"_return_info", &Transaction::return_info, Fill::if_none, "return_info", "A tuple of return code and reason."},
    {"_camt_reference", &Transaction::camt_reference, Fill::if_none, "camt_reference", "The reference to a CAMT file."},
    {"_local_ultimate_name", &Transaction::local_ultimate_name, Fill::if_none, nullptr,
     nullptr},  // read directly by the payment files
    {"_batch", &Transaction::batch, Fill::never, "batch", "Flag which indicates a batch transaction."},
    {"_SEPATransaction__iter_batch", &Transaction::iter_batch, Fill::always, nullptr,
     nullptr},  // used by iteration and length
};
static_assert(std::size(kTransactionFields) == 29);

}  // namespace kestrum::sepa
