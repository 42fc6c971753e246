#include "sepa/model/transaction_list.hpp"

#include <utility>

namespace kestrum::sepa {

TransactionList::TransactionList(std::string kref, Date due_date, std::string modality)
    : kref_(std::move(kref)), due_date_(due_date), modality_(std::move(modality)) {}

void TransactionList::add(TransactionPtr t) {
  // The modality is not compared: it is derived from the same order data.
  if (t->kref != kref_ || t->date != due_date_) throw ValueError("transcation does not match");
  transactions_.push_back(std::move(t));
}

}  // namespace kestrum::sepa
