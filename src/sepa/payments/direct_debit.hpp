// SEPA direct debit document (pain.008): the local account is the creditor
// with a creditor identifier, every order line collects from a debtor whose
// account carries a mandate. The sequence type ("RCUR"/"OOFF") of the
// mandate groups the lines.
#pragma once
#include "sepa/payments/document.hpp"

namespace kestrum::sepa {

class Mandate;

class KESTRUM_API DirectDebit : public PaymentDocument {
 public:
  static const PainSchemes kSchemes;  // pain.008.001.02

  // type "CORE" or "B2B" (checked at the boundary). ValueError "missing
  // creditor-id for account" without a creditor identifier.
  DirectDebit(std::shared_ptr<Account> account, std::string type = "CORE", long long cutoff = 36, bool batch = true,
              std::optional<std::string> cat_purpose = std::nullopt, std::optional<std::string> scheme = std::nullopt,
              std::optional<std::string> currency = std::nullopt);

  // The mandate rules, then the shared order-line checks (check_line); no
  // due date (or 0, or "") means one lead day.
  CheckedLine check_transaction(OrderLine line) const;
  // Stores the checked line (add_checked) and keeps its mandate.
  TransactionPtr add_transaction(CheckedLine line);
  TransactionPtr add_transaction(OrderLine line) { return add_transaction(check_transaction(std::move(line))); }
  std::string render(int places = Amount::kDecimalPlaces) const override;  // pain.008

 private:
  // A debtor account links only weakly to a mandate read from a record;
  // the document keeps the mandates of its lines so that they outlive the
  // caller's references until the file is rendered.
  std::vector<std::shared_ptr<Mandate>> mandates_;
};

// The mandate reference as text (a stored record may hold another JSON type).
KESTRUM_API std::string mandate_reference(const Mandate& mandate);

}  // namespace kestrum::sepa
