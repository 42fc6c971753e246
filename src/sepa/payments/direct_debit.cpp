/*
 * Implements the pain.008 direct debit. The constructor requires a creditor identifier on the
 * local account. check_transaction applies the mandate rules before the shared check_line, and
 * add_transaction stores the line and keeps its mandate alive. The mandate's recurrent flag
 * chooses the modality that groups the blocks.
 */
#include "sepa/payments/direct_debit.hpp"

#include "sepa/model/mandate.hpp"

namespace kestrum::sepa {

const PainSchemes DirectDebit::kSchemes{"pain.008.001.02", "008", {"02"}};

std::string mandate_reference(const Mandate& mandate) {
  const Mandate::Value& mref = mandate.mref();
  // A non-string reference is written as its JSON text; for example, the number 42 becomes "42" in
  // error messages.
  return mref.is_string() ? mref.get<std::string>() : mref.dump();
}

DirectDebit::DirectDebit(std::shared_ptr<Account> account, std::string type, long long cutoff, bool batch,
                         std::optional<std::string> cat_purpose, std::optional<std::string> scheme,
                         std::optional<std::string> currency)
    : PaymentDocument(kSchemes, std::move(account), cutoff, batch, std::move(cat_purpose), std::move(scheme),
                      std::move(currency), std::move(type)) {
  const std::optional<std::string>& cid = this->account()->cid();
  if (!cid || cid->empty()) throw ValueError("missing creditor-id for account");
}

DirectDebit::CheckedLine DirectDebit::check_transaction(OrderLine line) const {
  if (!line.account) throw TypeError("account must be of type 'Account'");
  std::shared_ptr<Mandate> mandate = line.account->mandate();
  if (!mandate) throw ValueError("account has no mandate");
  const Mandate::Value& cid = mandate->cid();
  // A mandate without a creditor id passes. One with an id must be a string equal to the
  // document's, which the constructor guaranteed exists.
  if (Mandate::is_set(cid) && (!cid.is_string() || cid.get<std::string>() != *account()->cid()))
    throw RuntimeError("creditor-id mismatch");
  const std::string mref = mandate_reference(*mandate);
  if (!mandate->is_valid()) throw RuntimeError("mandate '" + mref + "' already executed or expired");
  // A null b2b field leaves the type unconstrained. Otherwise a set flag demands a B2B document,
  // and an unset one forbids it.
  if (!mandate->b2b().is_null()) {
    const bool b2b = Mandate::is_set(mandate->b2b());
    if (b2b && type() != "B2B") throw RuntimeError("mandate '" + mref + "' is B2B only");
    if (!b2b && type() == "B2B") throw RuntimeError("'" + mref + "' is not a B2B mandate");
  }
  const std::string modality = Mandate::is_set(mandate->recurrent()) ? "RCUR" : "OOFF";
  const auto* lead = std::get_if<long long>(&line.due_date);
  const auto* text = std::get_if<std::string>(&line.due_date);
  // Only the local copy of the line is rewritten. No date, 0 and "" all become one lead day.
  if (std::holds_alternative<std::monostate>(line.due_date) || (lead && *lead == 0) || (text && text->empty()))
    line.due_date = 1LL;
  return check_line(line, modality);
}

TransactionPtr DirectDebit::add_transaction(CheckedLine line) {
  // The mandate is taken before line is moved away. If add_checked throws, mandates_ stays
  // unchanged.
  std::shared_ptr<Mandate> mandate = line.mandate;
  TransactionPtr record = add_checked(std::move(line));
  mandates_.push_back(std::move(mandate));
  return record;
}

}  // namespace kestrum::sepa
