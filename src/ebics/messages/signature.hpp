// The electronic signature document (EBICS signature namespace) over order
// data, made with the user's signature key "A" (A005 or A006):
//
//   xml::Document es = user_signature_data(client, order_data);
//   std::string packed = pack(xml::render(es.root()), transaction_key);
#pragma once
#include <string_view>

#include "ebics/messages/context.hpp"
#include "xml/document.hpp"

namespace kestrum::ebics {

// Unless prehashed, CR, LF and Ctrl-Z bytes are left out of what is signed
// (the caller's data keeps them). A006 signs the SHA-256 digest of the data
// as the message; with prehashed, data is the SHA-256 digest of the order
// data, and the signature input equals that of signing the data itself.
KESTRUM_API xml::Document user_signature_data(const ClientContext& client, std::string_view data,
                                              bool prehashed = false);

}  // namespace kestrum::ebics
