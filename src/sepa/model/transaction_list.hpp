// SEPATransactionList: the records of one payment-information block of a
// payment document (one grouping key and one due date), in the order added.
// Handing a list to Python: sepa_module::to_python(std::shared_ptr<TransactionList>)
// in src/modules/sepa/transaction.hpp.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "core/datetime.hpp"
#include "core/errors.hpp"
#include "sepa/model/transaction.hpp"

namespace kestrum::sepa {

class KESTRUM_API TransactionList {
 public:
  // modality: "NORM"/"HIGH" (credit transfer) or "RCUR"/"OOFF" (direct debit).
  TransactionList(std::string kref, Date due_date, std::string modality);

  const std::string& kref() const { return kref_; }
  const Date& due_date() const { return due_date_; }
  const std::string& modality() const { return modality_; }

  // Appends a record whose kref and date match the block; ValueError
  // "transcation does not match" otherwise (the list is unchanged).
  void add(TransactionPtr transaction);

  std::size_t count() const { return transactions_.size(); }
  const std::vector<TransactionPtr>& transactions() const { return transactions_; }
  auto begin() const { return transactions_.begin(); }
  auto end() const { return transactions_.end(); }

 private:
  std::string kref_;
  Date due_date_;
  std::string modality_;
  std::vector<TransactionPtr> transactions_;
};

using TransactionListPtr = std::shared_ptr<TransactionList>;

}  // namespace kestrum::sepa
