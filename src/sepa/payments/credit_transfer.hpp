// SEPA credit transfer document (pain.001): the local account is the debtor,
// every order line pays a creditor. Stored amounts are negative.
#pragma once
#include "sepa/payments/document.hpp"

namespace kestrum::sepa {

class KESTRUM_API CreditTransfer : public PaymentDocument {
 public:
  static const PainSchemes kSchemes;  // pain.001.001.03

  // type "NORM" or "HIGH" (checked at the boundary). ValueError "missing
  // creditor-id for account" for a local IBAN of IE, GB or ES without one.
  CreditTransfer(std::shared_ptr<Account> account, std::string type = "NORM", long long cutoff = 14, bool batch = true,
                 std::optional<std::string> cat_purpose = std::nullopt,
                 std::optional<std::string> scheme = std::nullopt, std::optional<std::string> currency = std::nullopt);

  // The order-line checks (check_line) and the storing of a checked line.
  CheckedLine check_transaction(const OrderLine& line) const { return check_line(line, type()); }
  TransactionPtr add_transaction(CheckedLine line) { return add_checked(std::move(line)); }
  TransactionPtr add_transaction(const OrderLine& line) { return add_transaction(check_transaction(line)); }
  std::string render(int places = Amount::kDecimalPlaces) const override;  // pain.001
};

}  // namespace kestrum::sepa
