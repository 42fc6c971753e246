/*
 * Defines the pain.001 scheme family and the credit transfer constructor. The constructor runs the
 * shared base checks, then requires a non-empty creditor identifier only where oin lists the local
 * IBAN's country.
 */
#include "sepa/payments/credit_transfer.hpp"

namespace kestrum::sepa {

const PainSchemes CreditTransfer::kSchemes{"pain.001.001.03", "001", {"03"}};

CreditTransfer::CreditTransfer(std::shared_ptr<Account> account, std::string type, long long cutoff, bool batch,
                               std::optional<std::string> cat_purpose, std::optional<std::string> scheme,
                               std::optional<std::string> currency)
    : PaymentDocument(kSchemes, std::move(account), cutoff, batch, std::move(cat_purpose), std::move(scheme),
                      std::move(currency), std::move(type)) {
  const std::optional<std::string>& cid = this->account()->cid();
  // oin returns 0 for unlisted countries, so there a missing or empty cid is accepted.
  if (oin(this->account()->iban()) && (!cid || cid->empty())) throw ValueError("missing creditor-id for account");
}

}  // namespace kestrum::sepa
