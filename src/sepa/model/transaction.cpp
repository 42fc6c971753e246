#include "sepa/model/transaction.hpp"

#include <stdexcept>

#include "sepa/model/account.hpp"

namespace kestrum::sepa {

namespace {

// Attribute names in field order.
constexpr std::string_view kAttributes[kFieldCount] = {"_id",
                                                       "_account",
                                                       "_bank_reference",
                                                       "_iban",
                                                       "_bic",
                                                       "_name",
                                                       "_country",
                                                       "_address",
                                                       "_ultimate_name",
                                                       "_originator_id",
                                                       "_amount",
                                                       "_purpose",
                                                       "_date",
                                                       "_valuta",
                                                       "_msgid",
                                                       "_kref",
                                                       "_eref",
                                                       "_mref",
                                                       "_purpose_code",
                                                       "_cheque",
                                                       "_status",
                                                       "_reversal",
                                                       "_info",
                                                       "_classification",
                                                       "_return_info",
                                                       "_camt_reference",
                                                       "_local_ultimate_name",
                                                       "_batch",
                                                       "_SEPATransaction__iter_batch"};

template <class T>
void take_if_unset(std::optional<T>& mine, const std::optional<T>& theirs) {
  if (!mine) mine = theirs;
}

}  // namespace

Field Transaction::field(std::string_view keyword) {
  std::string name;
  if (keyword.substr(0, 2) == "__")
    name = "_SEPATransaction" + std::string(keyword);  // class-private name
  else if (keyword.substr(0, 1) == "_")
    name = keyword;
  else
    name = "_" + std::string(keyword);
  for (int i = 0; i < kFieldCount; ++i)
    if (kAttributes[i] == name) return static_cast<Field>(i);
  throw AttributeError("SEPATransaction has no attribute '" + name + "'");
}

std::string_view Transaction::attribute(Field f) { return kAttributes[static_cast<int>(f)]; }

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
  take_if_unset(id, o.id);
  if (!account) account = o.account;
  take_if_unset(bank_reference, o.bank_reference);
  take_if_unset(iban, o.iban);
  take_if_unset(bic, o.bic);
  take_if_unset(name, o.name);
  take_if_unset(country, o.country);
  take_if_unset(ultimate_name, o.ultimate_name);
  take_if_unset(originator_id, o.originator_id);
  if (!amount) amount = o.amount;
  take_if_unset(date, o.date);
  take_if_unset(valuta, o.valuta);
  take_if_unset(msgid, o.msgid);
  take_if_unset(kref, o.kref);
  take_if_unset(eref, o.eref);
  take_if_unset(mref, o.mref);
  take_if_unset(purpose_code, o.purpose_code);
  take_if_unset(cheque, o.cheque);
  take_if_unset(status, o.status);
  take_if_unset(reversal, o.reversal);
  take_if_unset(info, o.info);
  if (std::holds_alternative<std::monostate>(classification)) classification = o.classification;
  take_if_unset(return_info, o.return_info);
  take_if_unset(camt_reference, o.camt_reference);
  take_if_unset(local_ultimate_name, o.local_ultimate_name);
  iter_batch = o.iter_batch;
}

}  // namespace kestrum::sepa
