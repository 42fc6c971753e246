// CAMTDocument: one camt.052 account report, camt.053 statement or camt.054
// debit/credit notification, read at construction into its header, account,
// period and balance values. The entries stay in the document's frozen tree
// (xml/frozen.hpp) and are turned into records only when iterated
// (entries.hpp).
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dates.hpp"
#include "core/errors.hpp"
#include "sepa/camt/amount_rule.hpp"
#include "sepa/camt/input.hpp"
#include "sepa/model/amount.hpp"
#include "sepa/model/transaction.hpp"
#include "xml/frozen.hpp"

namespace kestrum::sepa {

// The message kinds: key, message element, sheet element.
struct CamtKind {
  const char* key;      // "camt.052"
  const char* message;  // "BkToCstmrAcctRpt"
  const char* sheet;    // "Rpt"
};

class KESTRUM_API CAMTDocument : public std::enable_shared_from_this<CAMTDocument> {
 public:
  using Ptr = std::shared_ptr<const CAMTDocument>;

  // Reads `xml` and the camt.054 documents to merge (empty: none). Every
  // failure is raised here; the result never changes afterwards.
  static Ptr read(const CamtInput& xml, const std::vector<CamtInput>& camt54 = {}, const AmountRule& amounts = {});

  const std::string& type() const { return type_; }
  const OptText& message_id() const { return message_id_; }
  const DateValue& created() const { return created_; }
  const OptText& reference_id() const { return reference_id_; }
  const OptText& sequence_id() const { return sequence_id_; }
  const OptText& info() const { return info_; }
  const OptText& iban() const { return iban_; }
  const OptText& bic() const { return bic_; }
  const OptText& name() const { return name_; }
  const OptText& currency() const { return currency_; }
  const std::optional<Date>& date_from() const { return date_from_; }
  const std::optional<Date>& date_to() const { return date_to_; }
  const std::optional<Amount>& balance_open() const { return balance_open_; }
  const std::optional<Amount>& balance_close() const { return balance_close_; }
  size_t size() const { return count_; }  // entries of all sheets

  bool is(const char* key) const { return type_.starts_with(key); }
  const std::vector<xml::FrozenElement>& sheets() const { return sheets_; }
  // The merged camt.054 document of that message id, or null.
  Ptr camt54(const OptText& message_id) const;

 private:
  CAMTDocument() = default;
  void parse(const CamtInput& xml);
  void read_header(const CamtKind& kind);
  void check_sheets();
  void read_period_and_balances(const AmountRule& amounts);
  void merge(const std::vector<CamtInput>& camt54, const AmountRule& amounts);

  xml::FrozenDocument tree_;
  xml::FrozenElement message_;
  std::string type_;
  OptText message_id_, reference_id_, sequence_id_, info_, iban_, bic_, name_, currency_;
  DateValue created_;
  std::optional<Date> date_from_, date_to_;
  std::optional<Amount> balance_open_, balance_close_;
  size_t count_ = 0;
  std::vector<xml::FrozenElement> sheets_;
  std::map<OptText, Ptr> c54_;
};

}  // namespace kestrum::sepa
