#include "sepa/model/transaction.hpp"

#include <stdexcept>

#include "sepa/model/account.hpp"

namespace kestrum::sepa {

namespace {

// Whether a field holds none, for the fill rule. The empty tuples and false
// are values.
template <class T>
bool is_none(const std::optional<T>& v) {
  return !v;
}
template <class T>
bool is_none(const std::shared_ptr<T>& v) {
  return !v;
}
bool is_none(const Classification& v) { return std::holds_alternative<std::monostate>(v); }
template <class T>
bool is_none(const std::vector<T>&) {
  return false;
}
bool is_none(bool) { return false; }

}  // namespace

const TransactionField& Transaction::field(std::string_view keyword) {
  std::string name;
  if (keyword.substr(0, 2) == "__")
    name = "_SEPATransaction" + std::string(keyword);  // class-private name
  else if (keyword.substr(0, 1) == "_")
    name = keyword;
  else
    name = "_" + std::string(keyword);
  for (const TransactionField& f : kTransactionFields)
    if (f.attribute == name) return f;
  throw AttributeError("SEPATransaction has no attribute '" + name + "'");
}

void Transaction::check() const {
  if (!amount) throw std::logic_error("SEPATransaction created without amount");
}

std::shared_ptr<Account> Transaction::get_account() {
  if (account) return account;
  Account::IbanArg id = iban.value_or("");
  if (bic && !bic->empty()) id = Account::IbanPair{iban.value_or(""), *bic};
  auto built = Account::create(id, name.value_or(""), country);
  built->set_ultimate_name(ultimate_name ? std::optional<std::string_view>(*ultimate_name) : std::nullopt);
  // Kept only now: an account whose ultimate name was refused is not
  // handed out later as if it were complete.
  account = built;
  return account;
}

BatchPass Transaction::details() const {
  if (!iter_batch || !iter_batch->start) return [] { return TransactionPtr(); };
  return iter_batch->start();
}

void Transaction::fill_missing(const Transaction& o) {
  for (const TransactionField& f : kTransactionFields) {
    if (f.fill == Fill::never) continue;
    std::visit(
        [&](auto member) {
          if (f.fill == Fill::always || is_none(this->*member)) this->*member = o.*member;
        },
        f.member);
  }
}

}  // namespace kestrum::sepa
