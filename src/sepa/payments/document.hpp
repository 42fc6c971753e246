// The payment-initiation documents: the common base of the credit transfer
// (pain.001) and the direct debit (pain.008).
//
// A document holds the local account, the PAIN scheme, its message id and
// the random namespace of every id it derives, and the payment-information
// blocks in the order they were created. Order lines are validated
// completely when added (nothing changes when a check fails); the XML is
// built only by render().
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/datetime.hpp"
#include "core/errors.hpp"
#include "sepa/model/account.hpp"
#include "sepa/model/amount.hpp"
#include "sepa/model/text.hpp"
#include "sepa/model/transaction.hpp"
#include "sepa/model/transaction_list.hpp"
#include "sepa/payments/id_set.hpp"

namespace kestrum::sepa {

// The scheme family of a document class.
struct PainSchemes {
  std::string_view default_scheme;         // e.g. "pain.001.001.03"
  std::string_view type;                   // "001" or "008"
  std::vector<std::string_view> versions;  // accepted last parts, e.g. {"03"}
};

// How the agent of an account without BIC is written.
enum class AgentForm {
  NotProvided,  // Othr/Id "NOTPROVIDED"
  LeftOut,      // no agent element (the schema makes it optional)
  BicRequired,  // no form: such an account is refused
};

// What the schema of a scheme allows where the schemes differ. The German
// schemes take euro amounts only, no text beside a structured reference,
// and no blank in a mandate reference; their older versions want a BIC for
// every agent.
struct SchemeForm {
  bool euro_only = false;  // EUR, at most 999999999.99
  bool reference_text = true;
  AgentForm local_agent = AgentForm::NotProvided;
  AgentForm remote_agent = AgentForm::NotProvided;
  bool mref_blanks = true;
};

// Due date of an order line: none, lead days, ISO 8601 text, date or date-time.
using DueDate = std::variant<std::monostate, long long, std::string, Date, DateTime>;

// One order line as the public add_transaction methods receive it.
struct OrderLine {
  std::shared_ptr<Account> account;
  // A number in the document currency (rounded to `amount_places`), or an
  // Amount that must already be in the document currency.
  std::variant<double, Amount> amount = 0.0;
  int amount_places = Amount::kDecimalPlaces;
  // A purpose text, or the pair (structured reference, purpose text); a
  // list of another length is refused.
  std::variant<std::string, std::vector<std::string>> purpose;
  std::optional<std::string> eref;
  std::optional<std::string> ext_purpose;
  DueDate due_date;
};

class KESTRUM_API PaymentDocument {
 public:
  virtual ~PaymentDocument();
  PaymentDocument(const PaymentDocument&) = delete;
  PaymentDocument& operator=(const PaymentDocument&) = delete;

  const std::string& pain_scheme() const { return pain_scheme_; }
  const SchemeForm& form() const { return *form_; }
  const std::string& xml_namespace() const { return namespace_; }
  const std::string& message_id() const { return message_id_; }
  const std::shared_ptr<Account>& account() const { return account_; }
  long long cutoff() const { return cutoff_; }
  bool batch() const { return batch_; }
  const std::optional<std::string>& cat_purpose() const { return cat_purpose_; }
  const std::string& currency() const { return currency_; }
  // "NORM"/"HIGH" (credit transfer) or "CORE"/"B2B" (direct debit).
  const std::string& type() const { return type_; }
  bool is_credit_transfer() const { return type_ == "NORM" || type_ == "HIGH"; }

  // The routing check is on while the caller's flag is and the bank-data
  // library is loaded: a document made before the library was unloaded, as
  // the process ends, answers as one made after.
  bool scl_check() const;
  // Switching the check on needs the bank-data library: RuntimeError
  // "kontocheck library not loaded" otherwise, and the flag stays.
  void set_scl_check(bool on);

  // The payment-information blocks in creation order.
  const std::vector<TransactionListPtr>& blocks() const { return blocks_; }
  std::size_t size() const { return blocks_.size(); }

  // An order line that passed the checks that ask outside the document,
  // with what they made of it; add_checked stores it.
  struct CheckedLine {
    std::shared_ptr<Account> account;
    std::shared_ptr<Mandate> mandate;  // the one checked (direct debits)
    std::string modality;
    Amount amount;
    std::string reference;  // structured reference, "" for none
    std::string purpose;
    std::optional<std::string> eref, ext_purpose;
    DueDate due_date;
  };

  // The checks of an order line up to those that ask outside the document,
  // in the order the public methods give them: the module's code tables and
  // the bank data, whose answers, like the record of a line without BIC,
  // may come from the program's code. So they run here, before the line is
  // stored under the lock of shared objects, where no such code may run.
  // `modality` groups the blocks ("NORM"/"HIGH" or "RCUR"/"OOFF").
  CheckedLine check_line(const OrderLine& line, const std::string& modality) const;
  // The due date and the duplicate check ("duplicate transaction"), then the
  // line is stored in the block of its modality and due date: work on the
  // document's memory only. Returns the stored record.
  TransactionPtr add_checked(CheckedLine line);
  // check_line, then add_checked.
  TransactionPtr add_line(const OrderLine& line, const std::string& modality);

  // The whole message as UTF-8 XML bytes. RuntimeError "document contains
  // no transactions" for a document without blocks. The control sums are
  // added as Amount adds, each partial sum rounded to `places` decimals
  // (Amount.decimal_places when rendering).
  virtual std::string render(int places = Amount::kDecimalPlaces) const = 0;

  // The countries whose initiating party carries an identification:
  // 'P' private, 'O' organisation, 0 none.
  static char oin(std::string_view iban);
  // The default currency of a local IBAN's country.
  static std::string_view default_currency(std::string_view iban);

 protected:
  // The checks and fields shared by both documents, in this order: account,
  // scheme, category purpose, currency.
  PaymentDocument(const PainSchemes& schemes, std::shared_ptr<Account> account, long long cutoff, bool batch,
                  std::optional<std::string> cat_purpose, std::optional<std::string> scheme,
                  std::optional<std::string> currency, std::string type);

 private:
  std::string pain_scheme_, namespace_;
  const SchemeForm* form_ = nullptr;
  Uuid uuid_{};
  std::string message_id_;
  std::shared_ptr<Account> account_;
  long long cutoff_;
  bool batch_;
  std::optional<std::string> cat_purpose_;
  std::string currency_;
  std::string type_;
  std::vector<TransactionListPtr> blocks_;
  // The records, their texts and the texts they share: the message id, the
  // block keys, the local ultimate name.
  std::shared_ptr<RecordStore> records_;
  Text shared_message_id_;
  Text shared_local_ultimate_;
  IdSet txids_;
  bool scl_check_ = false;
  // The last due date given as text, and its date: the lines of a file
  // mostly share one, and reading the text is the same every time.
  std::string due_text_;
  Date due_of_text_{};
  // The block of each (modality, due date) seen, and its id: the id
  // depends on nothing else.
  struct Block {
    Text kref;
    TransactionListPtr list;
  };
  std::map<std::pair<std::string, Date>, Block> by_modality_and_date_;
};

}  // namespace kestrum::sepa
