// The entry reader: one pass over the entries (Ntry) of every sheet of a
// CAMTDocument, one record per entry, built when asked for. Batch bookings
// become batch records whose details are read on iteration; entries of a
// report or statement that name a merged camt.054 document take its details.
#pragma once
#include <memory>

#include "sepa/camt/amount_rule.hpp"
#include "sepa/camt/document.hpp"
#include "sepa/model/transaction.hpp"

namespace kestrum::sepa {

class KESTRUM_API EntryPass {
 public:
  // `keywords` holds the default fields of every record of the pass (none:
  // the defaults of a new record); its batch flag and batch reader are not
  // used (every record sets its own).
  EntryPass(CAMTDocument::Ptr doc, TransactionPtr keywords, AmountRule amounts);

  // The next record, or nullptr after the last entry. An error ends the
  // pass: it yields nothing afterwards.
  TransactionPtr next();

 private:
  xml::FrozenElement advance();
  TransactionPtr read_entry(xml::FrozenElement entry);
  void merge(Transaction& record, const CAMTDocument::Ptr& camt54, const TransactionPtr& base) const;

  struct DateMemo {
    std::optional<std::string> text;
    std::optional<Date> value;
    std::optional<Date> get(std::optional<std::string_view> t);  // forced date of the text
  };

  CAMTDocument::Ptr doc_;
  TransactionPtr keywords_;
  AmountRule amounts_;
  size_t sheet_ = 0;
  xml::FrozenElement entry_;
  bool done_ = false;
  DateMemo dates_;
};

}  // namespace kestrum::sepa
