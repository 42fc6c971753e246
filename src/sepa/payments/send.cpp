/*
 * Picks how a document is uploaded: FUL with a file type of the pain scheme plus sct, sdd or sbb,
 * chosen when use_ful says so or, when it is unset, for a local IBAN not starting with "DE";
 * otherwise CCT, CDD for CORE or CDB.
 */
#include "sepa/payments/send.hpp"

namespace kestrum::sepa {

SendRoute send_route(const PaymentDocument& document, std::optional<bool> use_ful) {
  const std::string& type = document.type();
  if (use_ful.value_or(document.account()->iban().rfind("DE", 0) != 0)) {
    const char* suffix = document.is_credit_transfer() ? "sct" : type == "CORE" ? "sdd" : "sbb";
    return {"FUL", document.pain_scheme() + "." + suffix};
  }
  if (document.is_credit_transfer()) return {"CCT", {}};
  return {type == "CORE" ? "CDD" : "CDB", {}};
}

}  // namespace kestrum::sepa
