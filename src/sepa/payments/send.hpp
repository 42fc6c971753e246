// Which upload a payment document takes: the SEPA order type of its type
// (CCT, CDD, CDB) with the document itself, or the generic file upload FUL
// with the rendered bytes and a file type "<scheme>.<sct|sdd|sbb>".
#pragma once
#include <optional>
#include <string>

#include "sepa/payments/document.hpp"

namespace kestrum::sepa {

struct SendRoute {
  std::string order_type;  // "FUL", "CCT", "CDD" or "CDB"
  std::string file_type;   // FUL only
};

// use_ful unset: FUL unless the local IBAN is German.
KESTRUM_API SendRoute send_route(const PaymentDocument& document, std::optional<bool> use_ful);

}  // namespace kestrum::sepa
