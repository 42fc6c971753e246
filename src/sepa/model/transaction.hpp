// SEPATransaction: the record of one payment order line (payment files) or
// statement booking (camt reader). Only the library creates records; callers
// get them read-only.
//
// Where records live. A record's texts are views (Text) of bytes kept by an
// arena, never separate heap strings:
//   - a payment document keeps all its records, their texts and its own
//     common texts (message id, block keys) in one RecordStore, freed
//     together; each TransactionPtr it hands out shares ownership of the
//     whole store, so a record the caller holds outlives its document;
//   - any other record (camt entries and details, keyword defaults) is made
//     by new_record(): one allocation that holds the record and its texts.
// Copying a record's fields into another record copies their bytes into the
// other's arena, so no record ever points into another.
//
//   TransactionPtr t = new_record();
//   t->iban = t->keep("DE...");  t->amount = ...;  ...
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
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <memory_resource>
#include <optional>
#include <span>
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

// A text field of a record: none, or UTF-8 text that the record's arena
// keeps (or a literal). A view: copying it copies no bytes.
class Text {
 public:
  constexpr Text() = default;  // none
  template <std::size_t N>
  static constexpr Text literal(const char (&text)[N]) {
    return Text(text, N - 1);
  }

  constexpr bool has_value() const { return data_ != nullptr; }
  constexpr explicit operator bool() const { return has_value(); }
  // The text; "" for none.
  constexpr std::string_view operator*() const { return {data_ ? data_ : "", size_}; }
  constexpr std::string_view value_or(std::string_view none) const { return data_ ? **this : none; }
  // Set and not empty.
  constexpr bool non_empty() const { return size_ != 0; }
  std::optional<std::string> str() const {
    return data_ ? std::optional<std::string>(std::string(**this)) : std::nullopt;
  }

  // None equals none; a text equals the same text.
  friend constexpr bool operator==(const Text& a, const Text& b) {
    return a.has_value() == b.has_value() && *a == *b;
  }
  // Set and equal to the other text.
  friend constexpr bool operator==(const Text& a, std::string_view b) { return a.has_value() && *a == b; }

 private:
  friend class TextArena;
  constexpr Text(const char* data, std::size_t size) : data_(data), size_(static_cast<std::uint32_t>(size)) {}
  const char* data_ = nullptr;
  std::uint32_t size_ = 0;
};

// Lines of a record (address, purpose), kept by the record's arena.
using TextList = std::span<const Text>;

// The arena of record texts: bytes are copied in and freed all at once with
// the arena. Not synchronised: a record is filled on one thread.
class KESTRUM_API TextArena {
 public:
  TextArena() = default;
  explicit TextArena(std::size_t first_chunk) : memory_(first_chunk) {}
  // Starts in `buffer` (not owned) and goes on on the heap.
  TextArena(void* buffer, std::size_t size) : memory_(buffer, size) {}
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A copy of `text` that lives as long as the arena.
  Text keep(std::string_view text);
  // `n` texts, all none, to be filled.
  std::span<Text> lines(std::size_t n);
  void* allocate(std::size_t bytes, std::size_t align) { return memory_.allocate(bytes, align); }

 private:
  std::pmr::monotonic_buffer_resource memory_;
};

using TextPair = std::pair<Text, Text>;
// A plain text, or for German banks (SWIFTCODE, GVC, PRIMANOTA, TEXTKEY).
using Classification = std::variant<std::monostate, Text, std::array<Text, 4>>;

// The plain form of a document-level text (camt header values).
using OptText = std::optional<std::string>;

struct TransactionField;

class KESTRUM_API Transaction {
 public:
  Text id;                           // transaction id (payments) or instruction id (camt)
  std::shared_ptr<Account> account;  // remote account; camt: built by get_account()
  Text bank_reference;
  Text iban;
  Text bic;
  Text name;
  Text country;
  TextList address;  // address lines; none for an empty one
  Text ultimate_name;
  Text originator_id;
  std::optional<Amount> amount;  // every finished record has one; debits negative
  TextList purpose;              // purpose lines
  std::optional<Date> date;      // booking date or due date
  std::optional<Date> valuta;
  Text msgid;
  Text kref;
  Text eref;
  Text mref;
  Text purpose_code;
  Text cheque;
  Text status;  // "INFO", "PDNG" or "BOOK"
  std::optional<bool> reversal;
  Text info;
  Classification classification;
  std::optional<TextPair> return_info;     // (return code, reason)
  std::optional<TextPair> camt_reference;  // (message name id, message id)
  Text local_ultimate_name;                // ultimate name of the ordering account
  bool batch = false;
  std::shared_ptr<const BatchIterator> iter_batch;

  // The one object that stands for this record outside the core while there
  // is one (the Python boundary keeps its wrapper here), or null. No field:
  // the core never reads it, and copies of a record do not take it.
  void* wrapper = nullptr;

  // A record with default fields whose texts go to `texts`, which must
  // outlive it (new_record() and RecordStore::make() see to that).
  explicit Transaction(TextArena& texts) : texts_(&texts) {}
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Copies of texts, kept by this record's arena.
  Text keep(std::string_view text) { return texts_->keep(text); }
  Text keep(const std::string& text) { return texts_->keep(text); }
  Text keep(const char* text) { return texts_->keep(text); }
  Text keep(const std::optional<std::string>& text) { return text ? keep(*text) : Text(); }
  Text keep(const Text& text) { return text ? keep(*text) : Text(); }
  // `n` lines, all none, to be filled.
  std::span<Text> lines(std::size_t n) { return texts_->lines(n); }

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

  // Takes every field of `other` (texts copied into this record's arena).
  void assign(const Transaction& other);
  // Takes every field of `other` that is unset here (none; the empty tuples
  // of address and purpose count as set), and the batch iterator in any
  // case: the fill rules of kTransactionFields.
  void fill_missing(const Transaction& other);

 private:
  TextArena* texts_;
};

// A record of its own: it and its texts in one allocation, freed with the
// last TransactionPtr to it. With `base`, it starts with base's fields.
KESTRUM_API TransactionPtr new_record();
KESTRUM_API TransactionPtr new_record(const Transaction& base);

// The records of a payment document and their texts, kept together and
// freed together. Every record handed out shares ownership of the whole
// store, so one that the caller still holds outlives its document. Not
// synchronised: records are made by one writer at a time.
class KESTRUM_API RecordStore : public std::enable_shared_from_this<RecordStore> {
 public:
  static std::shared_ptr<RecordStore> create();
  ~RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // A new record with default fields; its texts are kept by the store.
  TransactionPtr make();
  // Texts that many records share (kept once).
  TextArena& texts() { return texts_; }

 private:
  RecordStore();
  TextArena texts_;  // the records themselves live here too
  std::vector<Transaction*> records_;
};

// How fill_missing treats a field.
enum class Fill {
  if_none,  // taken from the other record when none here
  never,    // kept: the empty tuple and false are values, not none
  always,   // taken in any case
};

// A field's member, one pointer type per kind of value.
using FieldMember =
    std::variant<Text Transaction::*, std::shared_ptr<Account> Transaction::*, TextList Transaction::*,
                 std::optional<Amount> Transaction::*,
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
